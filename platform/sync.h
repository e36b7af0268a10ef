// The platform's own threads and locks, as owners: a lock and its guard over an SRWLOCK, a
// condition variable, and a thread started with CreateThread that is joined before its owner goes.
// They need nothing of the C++ runtime's threads, so that code built on them links no threads
// library of the compiler's and leaves nothing of one behind when the module unloads.
//
// A lock and a condition variable are plain structures with no handle: a constant initialisation
// makes them ready (a static one needs no guard and registers no destructor), and nothing needs
// closing. A thread owner closes its handle exactly once, after the thread has ended.
#pragma once

#include <utility>

#include "platform/win32.h"

namespace Ostrel {

// An exclusive lock. Not recursive: a thread that holds it must not acquire it again.
class Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() { AcquireSRWLockExclusive(&m_Lock); }
  void Release() { ReleaseSRWLockExclusive(&m_Lock); }

 private:
  friend class ConditionVariable;
  SRWLOCK m_Lock = SRWLOCK_INIT;
};

// Holds a lock for the guard's lifetime.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : m_Lock(lock) { m_Lock.Acquire(); }
  ~LockGuard() { m_Lock.Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  friend class ConditionVariable;
  Lock& m_Lock;
};

// A condition variable for threads that hold a Lock. A sleeper may wake without a wake having been
// sent, and a wake sent while nobody sleeps is lost, so a sleeper always sleeps until a condition
// that it checks under the lock holds (SleepUntil).
class ConditionVariable {
 public:
  constexpr ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Lets the guard's lock go, sleeps until woken or until `milliseconds` have passed (INFINITE:
  // never), and holds the lock again before it returns. False when the time ran out.
  bool Sleep(LockGuard& guard, DWORD milliseconds) {
    return SleepConditionVariableSRW(&m_Condition, &guard.m_Lock.m_Lock, milliseconds, 0) != FALSE;
  }

  // Sleeps until `done()`, asked with the lock held, is true: true then; false when `milliseconds`
  // pass first (INFINITE: they never do). A sleep that ends without a wake, or whose time-out the
  // platform reports early, only leads to asking again.
  template <typename Done>
  bool SleepUntil(LockGuard& guard, Done done, DWORD milliseconds = INFINITE) {
    const DWORD start = milliseconds == INFINITE ? 0 : GetTickCount();
    while (!done()) {
      DWORD left = INFINITE;
      if (milliseconds != INFINITE) {
        const DWORD passed = GetTickCount() - start;
        if (passed >= milliseconds) return false;
        left = milliseconds - passed;
      }
      Sleep(guard, left);
    }
    return true;
  }

  void Wake() { WakeConditionVariable(&m_Condition); }
  void WakeAll() { WakeAllConditionVariable(&m_Condition); }

 private:
  CONDITION_VARIABLE m_Condition = CONDITION_VARIABLE_INIT;
};

// A thread of the library's, started with CreateThread, and joined (waited for without time-out,
// then its handle closed) by Join() or, at the latest, when its owner goes. A thread that could
// not start is an empty owner with the platform's error, never an exception.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Close(); }
  Thread(Thread&& other) noexcept
      : m_Handle(std::exchange(other.m_Handle, nullptr)), m_Id(other.m_Id), m_Error(other.m_Error) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Close();
      m_Handle = std::exchange(other.m_Handle, nullptr);
      m_Id = other.m_Id;
      m_Error = other.m_Error;
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `entry(parameter)` on a new thread with the platform's default stack, or with
  // `stack_size` as CreateThread takes it with `flags` (STACK_SIZE_PARAM_IS_A_RESERVATION).
  static Thread Start(LPTHREAD_START_ROUTINE entry, LPVOID parameter, SIZE_T stack_size = 0,
                      DWORD flags = 0) {
    Thread thread;
    DWORD id = 0;
    thread.m_Handle = CreateThread(nullptr, stack_size, entry, parameter, flags, &id);
    if (thread.m_Handle) {
      thread.m_Id = id;
    } else {
      thread.m_Error = GetLastError();
    }
    return thread;
  }

  // Whether a thread started and has not been joined yet.
  explicit operator bool() const { return m_Handle != nullptr; }
  // The thread's id, as GetCurrentThreadId() gives it on the thread; 0 when none started.
  DWORD Id() const { return m_Id; }
  // Why the thread could not start (GetLastError() after CreateThread); ERROR_SUCCESS otherwise.
  DWORD Error() const { return m_Error; }

  // Waits for the thread's end without time-out and closes its handle. True once nothing is left
  // to wait for (also when no thread started). False when the wait itself failed: whether the
  // thread ended could not be told, and the owner still holds it.
  bool Join() {
    if (!m_Handle) return true;
    if (WaitForSingleObject(m_Handle, INFINITE) != WAIT_OBJECT_0) return false;
    CloseHandle(std::exchange(m_Handle, nullptr));
    return true;
  }

 private:
  // The owner's last chance: a join, and where even that wait fails, the handle is closed all the
  // same, so that nothing leaks (the thread, if it still runs, is not stopped by it).
  void Close() {
    if (!m_Handle || Join()) return;
    const DWORD error = GetLastError();
    CloseHandle(std::exchange(m_Handle, nullptr));
    SetLastError(error);
  }

  HANDLE m_Handle = nullptr;
  DWORD m_Id = 0;
  DWORD m_Error = ERROR_SUCCESS;
};

}  // namespace Ostrel
