// A DLL that uses one feature of the C++ runtime (or of the platform) once per call of probe_run,
// chosen by the macro PROBE_<feature>, so that loading and freeing it many times shows which of
// them leave something behind in the process when the DLL unloads (see run).
#include <windows.h>

#if defined(PROBE_MUTEX)
#  include <mutex>
static std::mutex g_Mutex;
static bool Use() {
  std::lock_guard<std::mutex> hold(g_Mutex);
  return true;
}
#elif defined(PROBE_THREAD)
#  include <thread>
static bool Use() {
  bool ran = false;
  std::thread thread([&] { ran = true; });
  thread.join();
  return ran;
}
#elif defined(PROBE_STATIC_LOCAL)
#  include <string>
static bool Use() {
  static std::string text(40, 'x');  // initialised once, under the runtime's guard
  return text.size() == 40;
}
#elif defined(PROBE_CONSTANT_STATIC)
struct Counter {
  constexpr Counter() = default;
  int count = 0;
};
static bool Use() {
  static Counter counter;  // a constant initialisation: no guard
  return ++counter.count > 0;
}
#elif defined(PROBE_THREAD_LOCAL)
static thread_local int t_Count = 0;
static bool Use() { return ++t_Count > 0; }
#elif defined(PROBE_EXCEPTIONS_LINKED)
#  include <new>
static int* volatile g_Block;
static bool Use() {
  try {
    g_Block = new int(1);  // could throw; does not
  } catch (...) {
    return false;
  }
  delete g_Block;
  return true;
}
#elif defined(PROBE_THROW)
#  include <stdexcept>
static bool Use() {
  try {
    throw std::runtime_error("thrown");
  } catch (const std::exception&) {
    return true;
  }
  return false;
}
#elif defined(PROBE_CREATE_THREAD)
static DWORD WINAPI Run(LPVOID ran) {
  *static_cast<bool*>(ran) = true;
  return 0;
}
static bool Use() {
  bool ran = false;
  HANDLE thread = CreateThread(nullptr, 0, &Run, &ran, 0, nullptr);
  if (!thread) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return ran;
}
#elif defined(PROBE_SRWLOCK)
static SRWLOCK g_Lock = SRWLOCK_INIT;
static CONDITION_VARIABLE g_Condition = CONDITION_VARIABLE_INIT;
static bool Use() {
  AcquireSRWLockExclusive(&g_Lock);
  SleepConditionVariableSRW(&g_Condition, &g_Lock, 0, 0);
  ReleaseSRWLockExclusive(&g_Lock);
  return true;
}
#elif defined(PROBE_PTHREAD_ONCE)
#  include <pthread.h>
static pthread_once_t g_Once = PTHREAD_ONCE_INIT;
static void Nothing() {}
static bool Use() { return pthread_once(&g_Once, &Nothing) == 0; }
#else  // PROBE_NOTHING
static bool Use() { return true; }
#endif

#if defined(PROBE_DETACH_AT_UNLOAD)
// A mend to measure: when the DLL is freed (not at the process's end), the thread that frees it
// leaves the module for good, so the module's TLS callbacks are run for it as for a thread that
// ends, and the runtime frees what it keeps for that thread. What the runtime keeps for the
// module as a whole is not freed by it.
extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return TRUE;
  auto* base = reinterpret_cast<unsigned char*>(&__ImageBase);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (entry.VirtualAddress == 0) return TRUE;
  const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
  for (auto* callback = reinterpret_cast<PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks); callback && *callback;
       ++callback)
    (*callback)(instance, DLL_THREAD_DETACH, nullptr);
  return TRUE;
}
#endif

extern "C" __declspec(dllexport) int __cdecl probe_run(void) { return Use() ? 1 : 0; }
