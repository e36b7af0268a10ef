// The platform's own threads and locks, as owners: a lock and its guard over an SRWLOCK, a
// condition variable, a flag that threads share without a lock, and a thread started with
// CreateThread that is joined before its owner goes.
// They need nothing of the C++ runtime's threads, so that code built on them links no threads
// library of the compiler's and leaves nothing of one behind when the module unloads.
//
// A lock, a condition variable and a flag are plain structures with no handle: a constant
// initialisation makes them ready (a static one needs no guard and registers no destructor), and
// nothing needs closing. A thread owner closes its handle exactly once, after the thread has ended.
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
  friend class UnlockGuard;
  Lock& m_Lock;
};

// Lets a guard's lock go for its own lifetime, and holds it again when it goes: for a stretch of
// work inside a guarded one that must not keep others out (a pause, a call that may take long).
class UnlockGuard {
 public:
  explicit UnlockGuard(LockGuard& guard) : m_Lock(guard.m_Lock) { m_Lock.Release(); }
  ~UnlockGuard() { m_Lock.Acquire(); }
  UnlockGuard(const UnlockGuard&) = delete;
  UnlockGuard& operator=(const UnlockGuard&) = delete;

 private:
  Lock& m_Lock;
};

// A yes or no that threads set and read without a lock. Each setting and each reading is one
// interlocked operation and a full barrier: a thread that reads what another set also sees what
// that one wrote before it set it.
class SharedFlag {
 public:
  constexpr SharedFlag() = default;
  constexpr explicit SharedFlag(bool set) : m_Value(set ? 1 : 0) {}
  SharedFlag(const SharedFlag&) = delete;
  SharedFlag& operator=(const SharedFlag&) = delete;

  void Set(bool set) { InterlockedExchange(&m_Value, set ? 1 : 0); }
  // A compare-exchange that stores nothing (it compares with the value it would store) reads
  // the flag as one operation.
  bool IsSet() const { return InterlockedCompareExchange(&m_Value, 0, 0) != 0; }

 private:
  // Only ever touched by the interlocked operations, which take it as volatile; not declared so,
  // which would cost the flag its constant initialisation.
  mutable LONG m_Value = 0;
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

  // Joins, and while the wait fails asks again after a pause, for as long as it takes: for the
  // owner of a thread that reads the object the owner belongs to, which must not go while the
  // thread may still run. A wait on a thread's own handle does not fail for long, so this ends
  // when the thread does.
  void JoinPersistently() {
    for (DWORD pause_ms = 1; !Join(); pause_ms = pause_ms < 100 ? pause_ms * 2 : pause_ms) Sleep(pause_ms);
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
