// Kernel objects of the model: events, threads and their handles, waits, the tick count and the
// one module. All objects share one lock and one condition variable: a wait looks at every
// object it names under the lock, so that "the lowest signalled index wins" and the consumption
// of an auto-reset event happen in one step, as they do in the Windows kernel.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <csetjmp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/model/kernel_impl.h"

namespace model::internal {

enum class ObjectKind { Event, Thread };

struct KernelObject {
  ObjectKind kind = ObjectKind::Event;
  bool manual_reset = true;  // a thread handle stays signalled once the thread has ended
  bool signalled = false;
};

}  // namespace model::internal

namespace model {
namespace {

using internal::EventReference;
using internal::KernelObject;
using internal::ObjectKind;

// What GetCurrentProcess answers on Windows too: a pseudo handle that needs no closing.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct Kernel {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uintptr_t, EventReference> handles;
  // Never reset, so that a handle from before a Reset() stays invalid after it.
  uintptr_t next_handle = 0x1004;
  std::vector<std::function<void(DWORD)>> exit_hooks;
};

Kernel& TheKernel() {
  static Kernel kernel;
  return kernel;
}

// The one module the model has, the library itself.
HMODULE const kModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000000u));

std::atomic<DWORD> g_NextThreadId{0x104};
thread_local DWORD t_ThreadId = 0;
thread_local bool t_IsModelThread = false;

// How many times faster than real time the machine's clock runs (SetClockRate); 1 after Reset.
std::atomic<unsigned> g_ClockRate{1};

// Whether the module was pinned (GET_MODULE_HANDLE_EX_FLAG_PIN): it then stays loaded until the
// process ends, however many FreeLibrary calls follow.
std::atomic<bool> g_ModulePinned{false};

const bool g_Registered = [] {
  internal::OnReset([] {
    Kernel& kernel = TheKernel();
    std::lock_guard<std::mutex> lock(kernel.mutex);
    kernel.handles.clear();
    g_ClockRate = 1;
    g_ModulePinned = false;
  });
  return true;
}();

using internal::RealSpan;

using internal::CountInfallible;
using internal::Proceed;

HANDLE AddHandle(EventReference object) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  uintptr_t value = kernel.next_handle;
  kernel.next_handle += 4;
  kernel.handles.emplace(value, std::move(object));
  ++internal::GetCounters().open_handles;
  return reinterpret_cast<HANDLE>(value);
}

// Call with the kernel lock held.
EventReference FindLocked(Kernel& kernel, HANDLE handle) {
  auto found = kernel.handles.find(reinterpret_cast<uintptr_t>(handle));
  return found == kernel.handles.end() ? nullptr : found->second;
}

void ConsumeLocked(KernelObject& object) {
  if (object.kind == ObjectKind::Event && !object.manual_reset) object.signalled = false;
}

// Waits for the objects named by `handles`: any one of them (the lowest signalled index wins)
// or, with `all`, every one of them at once. `ready`, when given, is asked under the lock after
// the objects, as if it were one more object at index `count` (internal::WaitForAnyOr).
DWORD Wait(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds,
           const std::function<bool()>* ready = nullptr) {
  Kernel& kernel = TheKernel();
  std::unique_lock<std::mutex> lock(kernel.mutex);
  std::vector<EventReference> objects;
  for (DWORD i = 0; i < count; ++i) {
    EventReference object = FindLocked(kernel, handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (all && std::find(objects.begin(), objects.end(), object) != objects.end()) {
      // Waiting for all of a set that names one object twice is refused by Windows.
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  const auto deadline = std::chrono::steady_clock::now() + RealSpan(milliseconds);
  for (;;) {
    if (all) {
      bool every = std::all_of(objects.begin(), objects.end(),
                               [](const EventReference& o) { return o->signalled; });
      if (every) {
        for (auto& object : objects) ConsumeLocked(*object);
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->signalled) {
          ConsumeLocked(*objects[i]);
          return WAIT_OBJECT_0 + i;
        }
      }
      if (ready && (*ready)()) return WAIT_OBJECT_0 + count;
    }
    if (milliseconds == INFINITE) {
      kernel.changed.wait(lock);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      kernel.changed.wait_until(lock, deadline);
    }
  }
}

// ---- Threads -----------------------------------------------------------------------------

struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  EventReference object;
  DWORD id;
};

// Marks the end of a model thread: what armed change notifications on it is told, the thread
// stops counting as running, and then its handle is signalled, so that a waiter that wakes on
// the handle sees the counts already settled.
void ThreadEnded(ThreadStart& start) {
  Kernel& kernel = TheKernel();
  std::vector<std::function<void(DWORD)>> hooks;
  {
    std::lock_guard<std::mutex> lock(kernel.mutex);
    hooks = kernel.exit_hooks;
  }
  for (auto& hook : hooks) hook(start.id);
  --internal::GetCounters().running_threads;
  std::lock_guard<std::mutex> lock(kernel.mutex);
  start.object->signalled = true;
  kernel.changed.notify_all();
}

// Where FreeLibraryAndExitThread returns to on a model thread: the thread's entry, which then
// ends the thread by returning, as every thread here ends.
thread_local std::jmp_buf* t_ThreadExit = nullptr;

// Runs the start routine with the thread's way out set up. Kept apart from ThreadMain, so that no
// object with a destructor lives in the frame that the way out jumps back into.
void RunStartRoutine(ThreadStart& start) {
  std::jmp_buf exit;
  if (setjmp(exit) == 0) {
    t_ThreadExit = &exit;
    start.start(start.parameter);
  }
  t_ThreadExit = nullptr;
}

// The entry of every CreateThread thread. It reads the start routine, its parameter and the
// thread's object from the ThreadStart it owns; it ends when the routine returns or when the
// routine calls FreeLibraryAndExitThread, and records the end either way.
void* ThreadMain(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  t_ThreadId = start->id;
  t_IsModelThread = true;
  RunStartRoutine(*start);
  ThreadEnded(*start);
  return nullptr;
}

// Windows reserves the executable's default (1 MiB) unless told otherwise; without
// STACK_SIZE_PARAM_IS_A_RESERVATION the size asked for is only the first commitment, and the
// reservation grows to hold it.
size_t StackReservation(SIZE_T stack_size, DWORD flags) {
  constexpr size_t kDefaultReservation = 1u << 20;
  size_t size = stack_size;
  if (size == 0 || !(flags & STACK_SIZE_PARAM_IS_A_RESERVATION))
    size = std::max<size_t>(size, kDefaultReservation);
  size = std::max<size_t>(size, PTHREAD_STACK_MIN);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// glibc carves the thread's static TLS (large under the sanitizers) out of the stack it is
// given; Windows keeps TLS elsewhere. The model adds what glibc takes, when glibc says how much,
// so that the thread's own code gets the whole reservation, as on Windows.
size_t ThreadLocalOverhead(const pthread_attr_t* attributes) {
  using MinStack = size_t (*)(const pthread_attr_t*);
  static const auto min_stack =
      reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
  if (!min_stack) return 0;
  const size_t minimum = min_stack(attributes);
  const size_t floor = static_cast<size_t>(PTHREAD_STACK_MIN);
  return minimum > floor ? minimum - floor : 0;
}

}  // namespace

namespace internal {

EventReference ReferenceEvent(HANDLE handle) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  EventReference object = FindLocked(kernel, handle);
  return object && object->kind == ObjectKind::Event ? object : nullptr;
}

void SignalEvent(const EventReference& event) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  event->signalled = true;
  kernel.changed.notify_all();
}

void UnsignalEvent(const EventReference& event) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  event->signalled = false;
}

DWORD CurrentThreadId() {
  if (t_ThreadId == 0) t_ThreadId = g_NextThreadId.fetch_add(4);
  return t_ThreadId;
}

void OnThreadExit(std::function<void(DWORD thread_id)> hook) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  kernel.exit_hooks.push_back(std::move(hook));
}

DWORD WaitForAnyOr(DWORD count, const HANDLE* handles, DWORD milliseconds,
                   const std::function<bool()>& ready) {
  return Wait(count, handles, false, milliseconds, &ready);
}

void WakeWaiters() {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> lock(kernel.mutex);
  kernel.changed.notify_all();
}

std::chrono::microseconds RealSpan(DWORD milliseconds) {
  return std::chrono::microseconds(static_cast<int64_t>(milliseconds) * 1000 / g_ClockRate.load());
}

DWORD TickCount() {
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  // The counter wraps as Windows' does, every 2^32 ms of the machine's clock.
  return static_cast<DWORD>(static_cast<uint64_t>(real_ms) * g_ClockRate.load());
}

}  // namespace internal

void SetClockRate(unsigned rate) {
  if (rate < 1 || rate > 1000) {
    Unsupported("SetClockRate: rates from 1 to 1000 (" + std::to_string(rate) + ")");
    return;
  }
  g_ClockRate = rate;
}

}  // namespace model

using namespace model;

// ---- Events ----------------------------------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
  if (!Proceed("CreateEventW")) return nullptr;
  if (name) {
    Unsupported("CreateEventW: named events");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (security && security->lpSecurityDescriptor) {
    Unsupported("CreateEventW: security descriptors");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<KernelObject>();
  event->kind = ObjectKind::Event;
  event->manual_reset = manual_reset != FALSE;
  event->signalled = initial_state != FALSE;
  return AddHandle(std::move(event));
}

BOOL SetEvent(HANDLE event) {
  if (!Proceed("SetEvent")) return FALSE;
  EventReference object = internal::ReferenceEvent(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  internal::SignalEvent(object);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  if (!Proceed("ResetEvent")) return FALSE;
  EventReference object = internal::ReferenceEvent(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  internal::UnsignalEvent(object);
  return TRUE;
}

// ---- Waits -----------------------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (!Proceed("WaitForSingleObject")) return WAIT_FAILED;
  return Wait(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (!Proceed("WaitForMultipleObjects")) return WAIT_FAILED;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return Wait(count, handles, wait_all != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  CountInfallible("Sleep");
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(RealSpan(milliseconds));
}

BOOL CloseHandle(HANDLE handle) {
  if (!Proceed("CloseHandle")) return FALSE;
  Kernel& kernel = TheKernel();
  EventReference object;  // released outside the lock
  std::lock_guard<std::mutex> lock(kernel.mutex);
  auto found = kernel.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == kernel.handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object = std::move(found->second);
  kernel.handles.erase(found);
  --internal::GetCounters().open_handles;
  return TRUE;
}

// ---- Threads ---------------------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (!Proceed("CreateThread")) return nullptr;
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)) {
    Unsupported("CreateThread: creation flags other than STACK_SIZE_PARAM_IS_A_RESERVATION");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (security && security->lpSecurityDescriptor) {
    Unsupported("CreateThread: security descriptors");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }

  auto object = std::make_shared<KernelObject>();
  object->kind = ObjectKind::Thread;
  object->manual_reset = true;
  const DWORD id = g_NextThreadId.fetch_add(4);
  auto* launch = new ThreadStart{start, parameter, object, id};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int result = pthread_attr_setstacksize(
      &attributes, StackReservation(stack_size, flags) + ThreadLocalOverhead(&attributes));
  HANDLE handle = nullptr;
  if (result == 0) {
    // The handle exists before the thread runs, so that it can never miss the thread's end.
    handle = AddHandle(object);
    ++internal::GetCounters().running_threads;
    pthread_t thread;
    result = pthread_create(&thread, &attributes, &ThreadMain, launch);
    if (result != 0) {
      --internal::GetCounters().running_threads;
      CloseHandle(handle);
      handle = nullptr;
    }
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete launch;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id) *thread_id = id;
  return handle;
}

DWORD GetCurrentThreadId() {
  CountInfallible("GetCurrentThreadId");
  return internal::CurrentThreadId();
}

HANDLE GetCurrentProcess() {
  CountInfallible("GetCurrentProcess");
  return kCurrentProcess;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
  if (!Proceed("IsWow64Process")) return FALSE;
  if (process != kCurrentProcess) {
    Unsupported("IsWow64Process: only the current process is modelled");
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = internal::Wow64Process() ? TRUE : FALSE;
  return TRUE;
}

DWORD GetTickCount() {
  CountInfallible("GetTickCount");
  return internal::TickCount();
}

namespace {

constexpr LONGLONG kPerformanceFrequency = 10000000;  // ticks of 100 ns

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  CountInfallible("QueryPerformanceCounter");
  if (!count) {
    Unsupported("QueryPerformanceCounter: a null out-parameter (Windows faults)");
    return FALSE;
  }
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  const auto real_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count() / 100;
  count->QuadPart = static_cast<LONGLONG>(real_ticks) * g_ClockRate.load();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  CountInfallible("QueryPerformanceFrequency");
  if (!frequency) {
    Unsupported("QueryPerformanceFrequency: a null out-parameter (Windows faults)");
    return FALSE;
  }
  frequency->QuadPart = kPerformanceFrequency;
  return TRUE;
}

// ---- The module ------------------------------------------------------------------------------

bool model::ModulePinned() { return g_ModulePinned; }

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module) {
  if (!Proceed("GetModuleHandleExW")) return FALSE;
  if (!module || !module_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN |
                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || (flags & ~known)) {
    Unsupported("GetModuleHandleExW: only GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS is modelled");
    *module = nullptr;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
      (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    *module = nullptr;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every address belongs to the library in the model: it is the only module there is. A pinned
  // module's references no longer matter, and pinning takes none that would have to be dropped.
  *module = kModule;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN)
    g_ModulePinned = true;
  else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
    ++internal::GetCounters().module_refs;
  return TRUE;
}

namespace {

// Drops one reference. On Windows a FreeLibrary beyond the references taken would unload the
// library under the host's feet; the model refuses it loudly instead.
bool DropModuleReference(HMODULE module, const char* function) {
  if (module != kModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  std::atomic<long>& refs = internal::GetCounters().module_refs;
  long current = refs.load();
  do {
    // Freeing a pinned module beyond its references changes nothing, as on Windows.
    if (current <= 0 && g_ModulePinned) return true;
    if (current <= 0) {
      Unsupported(std::string(function) + ": the module has no reference left to drop");
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  } while (!refs.compare_exchange_weak(current, current - 1));
  return true;
}

}  // namespace

BOOL FreeLibrary(HMODULE module) {
  if (!Proceed("FreeLibrary")) return FALSE;
  return DropModuleReference(module, "FreeLibrary") ? TRUE : FALSE;
}

// Drops the reference and ends the calling thread. As on Windows, the thread's stack is not
// unwound (no destructor runs, nothing is caught): the call jumps back to the thread's entry,
// which records the end, signals the handle and returns. The model neither unwinds nor calls
// pthread_exit, whose forced unwinding would run through the frames of code built with whatever
// C++ runtime the host has (a libc++ host beside a libstdc++ library, say). Only threads started
// with CreateThread can end this way. Nothing in the model reads a thread's exit code.
void FreeLibraryAndExitThread(HMODULE module, DWORD exit_code) {
  CountInfallible("FreeLibraryAndExitThread");
  (void)exit_code;
  DropModuleReference(module, "FreeLibraryAndExitThread");
  if (!t_IsModelThread || !t_ThreadExit) {
    Unsupported("FreeLibraryAndExitThread: called on a thread that CreateThread did not start");
    std::abort();
  }
  std::longjmp(*t_ThreadExit, 1);
}
