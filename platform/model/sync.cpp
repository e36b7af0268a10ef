// Slim reader/writer locks and condition variables of the model. Their structures are the
// caller's and hold no more than a pointer, which Windows uses for its own bookkeeping; the model
// keeps each lock's and condition variable's state in a table of its own, keyed by the
// structure's address, for as long as the lock is held or waited for or somebody sleeps on the
// condition variable, and marks the structure's pointer while it is in the table. An idle
// structure is all zero again, as SRWLOCK_INIT and CONDITION_VARIABLE_INIT leave it, so that
// nothing needs to be destroyed, as on Windows, and a structure that was never initialised
// (garbage where zero is expected) is seen.
//
// One lock and one condition variable of the standard library guard the whole table: every
// release and every wake wakes the threads that wait in here, each of which looks again at what
// it waits for.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/model/kernel_impl.h"

namespace model {
namespace {

using internal::CurrentThreadId;

struct LockState {
  DWORD exclusive_owner = 0;             // 0: not held exclusively
  std::multiset<DWORD> shared_holders;   // one entry for each shared acquisition
  long waiting = 0;                      // threads waiting to acquire it
  bool Idle() const { return exclusive_owner == 0 && shared_holders.empty() && waiting == 0; }
};

struct Sleeper {
  DWORD thread_id = 0;
  bool woken = false;
};

struct ConditionState {
  std::list<Sleeper*> sleepers;  // longest sleeping first
};

struct SyncTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<PSRWLOCK, LockState> locks;
  std::map<PCONDITION_VARIABLE, ConditionState> conditions;
};

SyncTable& Table() {
  static SyncTable table;
  return table;
}

const bool g_Registered = [] {
  internal::OnReset([] {
    SyncTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mutex);
    table.locks.clear();
    table.conditions.clear();
  });
  return true;
}();

// A misuse that leaves the caller with nowhere to go: Windows deadlocks the thread there, or
// raises an exception that ends the process. Said loudly, then the process ends.
[[noreturn]] void Fatal(const std::string& message) {
  Unsupported(message);
  std::abort();
}

// The state of `lock`, which the caller is about to use: entered into the table when it is idle.
// Call with the table's mutex held. A lock whose structure does not match what the model knows
// of it (not zero while idle, or changed while in use) was not initialised, or was copied or
// overwritten while in use.
LockState& UseLock(SyncTable& table, PSRWLOCK lock, const char* function) {
  auto found = table.locks.find(lock);
  if (found == table.locks.end()) {
    if (lock->Ptr != nullptr)
      Fatal(std::string(function) + ": the SRWLOCK was not initialised (SRWLOCK_INIT or InitializeSRWLock)");
    found = table.locks.emplace(lock, LockState{}).first;
    lock->Ptr = &found->second;
  } else if (lock->Ptr != &found->second) {
    Fatal(std::string(function) + ": the SRWLOCK was changed while it was in use");
  }
  return found->second;
}

// Drops the lock from the table when nothing holds it or waits for it any more.
void SettleLock(SyncTable& table, PSRWLOCK lock) {
  auto found = table.locks.find(lock);
  if (found != table.locks.end() && found->second.Idle()) {
    table.locks.erase(found);
    lock->Ptr = nullptr;
  }
}

// Acquires the lock in the mode asked for, waiting as long as it takes. Call with the table's
// mutex held, through `hold`.
void AcquireLocked(SyncTable& table, std::unique_lock<std::mutex>& hold, PSRWLOCK lock, bool exclusive,
                   const char* function) {
  const DWORD self = CurrentThreadId();
  LockState& state = UseLock(table, lock, function);
  if (state.exclusive_owner == self)
    Fatal(std::string(function) + ": the thread holds the SRWLOCK exclusively already (Windows deadlocks)");
  if (exclusive && state.shared_holders.count(self) != 0)
    Fatal(std::string(function) + ": the thread holds the SRWLOCK shared and asks for it exclusively "
          "(Windows deadlocks)");
  auto free_for_us = [&] { return state.exclusive_owner == 0 && (!exclusive || state.shared_holders.empty()); };
  if (!free_for_us()) {
    ++state.waiting;
    table.changed.wait(hold, free_for_us);
    --state.waiting;
  }
  if (exclusive)
    state.exclusive_owner = self;
  else
    state.shared_holders.insert(self);
  ++internal::GetCounters().held_locks;
}

// Releases the calling thread's hold of the lock. False when it holds none in that mode.
bool ReleaseLocked(SyncTable& table, PSRWLOCK lock, bool exclusive) {
  auto found = table.locks.find(lock);
  if (found == table.locks.end() || lock->Ptr != &found->second) return false;
  LockState& state = found->second;
  const DWORD self = CurrentThreadId();
  if (exclusive) {
    if (state.exclusive_owner != self) return false;
    state.exclusive_owner = 0;
  } else {
    auto holder = state.shared_holders.find(self);
    if (holder == state.shared_holders.end()) return false;
    state.shared_holders.erase(holder);
  }
  --internal::GetCounters().held_locks;
  SettleLock(table, lock);
  table.changed.notify_all();
  return true;
}

void Acquire(PSRWLOCK lock, bool exclusive, const char* function) {
  internal::CountInfallible(function);
  if (!lock) Fatal(std::string(function) + ": a null SRWLOCK (Windows faults)");
  SyncTable& table = Table();
  std::unique_lock<std::mutex> hold(table.mutex);
  AcquireLocked(table, hold, lock, exclusive, function);
}

void Release(PSRWLOCK lock, bool exclusive, const char* function) {
  internal::CountInfallible(function);
  if (!lock) Fatal(std::string(function) + ": a null SRWLOCK (Windows faults)");
  SyncTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  if (!ReleaseLocked(table, lock, exclusive))
    Fatal(std::string(function) + ": the thread does not hold the SRWLOCK " +
          (exclusive ? "exclusively" : "shared") + " (Windows raises an exception)");
}

// The condition variable's state, entered into the table when nobody sleeps on it. Call with the
// table's mutex held.
ConditionState& UseCondition(SyncTable& table, PCONDITION_VARIABLE condition, const char* function) {
  auto found = table.conditions.find(condition);
  if (found == table.conditions.end()) {
    if (condition->Ptr != nullptr)
      Fatal(std::string(function) +
            ": the CONDITION_VARIABLE was not initialised (CONDITION_VARIABLE_INIT or InitializeConditionVariable)");
    found = table.conditions.emplace(condition, ConditionState{}).first;
    condition->Ptr = &found->second;
  } else if (condition->Ptr != &found->second) {
    Fatal(std::string(function) + ": the CONDITION_VARIABLE was changed while threads slept on it");
  }
  return found->second;
}

void Wake(PCONDITION_VARIABLE condition, bool all, const char* function) {
  internal::CountInfallible(function);
  if (!condition) Fatal(std::string(function) + ": a null CONDITION_VARIABLE (Windows faults)");
  SyncTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  auto found = table.conditions.find(condition);
  if (found == table.conditions.end()) {
    // Nobody sleeps: the wake is lost, as on Windows. The structure must still be a sound one.
    if (condition->Ptr != nullptr)
      Fatal(std::string(function) + ": the CONDITION_VARIABLE was not initialised");
    return;
  }
  for (Sleeper* sleeper : found->second.sleepers) {
    if (sleeper->woken) continue;
    sleeper->woken = true;
    if (!all) break;
  }
  table.changed.notify_all();
}

}  // namespace
}  // namespace model

using namespace model;

void InitializeSRWLock(PSRWLOCK lock) {
  internal::CountInfallible("InitializeSRWLock");
  if (!lock) Fatal("InitializeSRWLock: a null SRWLOCK (Windows faults)");
  SyncTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  if (table.locks.count(lock) != 0) Fatal("InitializeSRWLock: the SRWLOCK is in use");
  lock->Ptr = nullptr;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) { Acquire(lock, true, "AcquireSRWLockExclusive"); }
void ReleaseSRWLockExclusive(PSRWLOCK lock) { Release(lock, true, "ReleaseSRWLockExclusive"); }
void AcquireSRWLockShared(PSRWLOCK lock) { Acquire(lock, false, "AcquireSRWLockShared"); }
void ReleaseSRWLockShared(PSRWLOCK lock) { Release(lock, false, "ReleaseSRWLockShared"); }

void InitializeConditionVariable(PCONDITION_VARIABLE condition) {
  internal::CountInfallible("InitializeConditionVariable");
  if (!condition) Fatal("InitializeConditionVariable: a null CONDITION_VARIABLE (Windows faults)");
  SyncTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  if (table.conditions.count(condition) != 0) Fatal("InitializeConditionVariable: threads sleep on it");
  condition->Ptr = nullptr;
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE condition, PSRWLOCK lock, DWORD milliseconds,
                               ULONG flags) {
  const char* const function = "SleepConditionVariableSRW";
  int32_t fault = 0;
  const bool faulted = internal::Fault(function, &fault);
  if (!condition || !lock) Fatal(std::string(function) + ": a null CONDITION_VARIABLE or SRWLOCK (Windows faults)");
  if (flags & ~static_cast<ULONG>(CONDITION_VARIABLE_LOCKMODE_SHARED)) {
    Unsupported(std::string(function) + ": flags other than CONDITION_VARIABLE_LOCKMODE_SHARED");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool exclusive = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) == 0;
  SyncTable& table = Table();
  std::unique_lock<std::mutex> hold(table.mutex);
  {
    // The caller must hold the lock as it says: what Windows would do otherwise is undefined.
    auto found = table.locks.find(lock);
    const DWORD self = CurrentThreadId();
    const bool holds = found != table.locks.end() &&
                       (exclusive ? found->second.exclusive_owner == self
                                  : found->second.shared_holders.count(self) != 0);
    if (!holds)
      Fatal(std::string(function) + ": the thread does not hold the SRWLOCK " +
            (exclusive ? "exclusively" : "shared"));
  }
  if (faulted) {
    // A time-out, or with ERROR_SUCCESS a wake-up that nobody sent, right away: the lock is
    // still the caller's.
    SetLastError(static_cast<DWORD>(fault));
    return fault == ERROR_SUCCESS ? TRUE : FALSE;
  }
  ConditionState& state = UseCondition(table, condition, function);
  Sleeper sleeper;
  sleeper.thread_id = CurrentThreadId();
  state.sleepers.push_back(&sleeper);
  ++internal::GetCounters().sleeping_threads;
  // Going to sleep and letting the lock go are one step under the table's mutex: a wake sent by
  // whoever takes the lock next finds this thread among the sleepers.
  ReleaseLocked(table, lock, exclusive);
  if (milliseconds == INFINITE) {
    table.changed.wait(hold, [&] { return sleeper.woken; });
  } else {
    const auto deadline = std::chrono::steady_clock::now() + internal::RealSpan(milliseconds);
    table.changed.wait_until(hold, deadline, [&] { return sleeper.woken; });
  }
  const bool woken = sleeper.woken;
  ConditionState& now = table.conditions.at(condition);
  now.sleepers.remove(&sleeper);
  if (now.sleepers.empty()) {
    table.conditions.erase(condition);
    condition->Ptr = nullptr;
  }
  --internal::GetCounters().sleeping_threads;
  AcquireLocked(table, hold, lock, exclusive, function);
  if (woken) return TRUE;
  SetLastError(ERROR_TIMEOUT);
  return FALSE;
}

void WakeConditionVariable(PCONDITION_VARIABLE condition) {
  Wake(condition, false, "WakeConditionVariable");
}

void WakeAllConditionVariable(PCONDITION_VARIABLE condition) {
  Wake(condition, true, "WakeAllConditionVariable");
}
