// The DLL's entry, as mingw-w64's start-up code calls it: what the statically linked runtime keeps
// for the thread that frees the library is given back at that FreeLibrary.
//
// The runtime's threads library (winpthreads) keeps a record for each thread that calls into it,
// with a duplicate of the thread's handle and an event, and frees it when the thread ends: its TLS
// callback in this module hears the thread's DLL_THREAD_DETACH. The thread that frees the library
// leaves the module without ending, so it never does, and every load and free of the DLL used to
// leave those two handles behind. The library's own code no longer calls into winpthreads (its
// threads and locks are the platform's own; only a thrown exception reaches it, through the
// runtime's exception machinery), but the 32-bit build's unwinder registers the module's frame
// tables at load through pthread_once, on the loading thread: with this entry 200 loads and frees
// under Wine left 0 handles behind, without it 400 (a Thread and an Event each time).
//
// So at a FreeLibrary (DLL_PROCESS_DETACH with a null reserved argument; at the process's end the
// other threads are gone already and nothing is to be given back) the module's own TLS callbacks
// are run for the calling thread as for a thread that ends, before the rest of the unload. The
// loader has called them with DLL_PROCESS_DETACH just before this entry, which frees none of the
// per-thread records. The callbacks come from the module's own TLS directory, so exactly those of
// this image run, in their order.
//
// What this cannot give back is the record of another thread that is still running: a host that
// loads the library on one thread and frees it on another leaves the loading thread's record
// (under Wine, 200 such cycles in the 32-bit build: +400 handles; none in the 64-bit build, which
// registers no frame tables). Nothing else in the library calls into winpthreads.
//
// Only the mingw-w64 build links winpthreads; the model has no DLL unload.
#include "platform/win32.h"

#if defined(OSTREL_PLATFORM_WINDOWS) && defined(__MINGW32__)

namespace {

// The module's TLS callbacks, from the TLS directory of its image at `base`; null when it has
// none. The directory's callback array is an address (relocated with the image), null-terminated.
PIMAGE_TLS_CALLBACK* TlsCallbacks(HINSTANCE base) {
  const auto* image = reinterpret_cast<const unsigned char*>(base);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_TLS) return nullptr;
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (entry.VirtualAddress == 0 || entry.Size < sizeof(IMAGE_TLS_DIRECTORY)) return nullptr;
  const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(image + entry.VirtualAddress);
  return reinterpret_cast<PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return TRUE;
  if (PIMAGE_TLS_CALLBACK* callbacks = TlsCallbacks(instance)) {
    for (PIMAGE_TLS_CALLBACK* callback = callbacks; *callback; ++callback)
      (*callback)(instance, DLL_THREAD_DETACH, nullptr);
  }
  return TRUE;
}

#endif
