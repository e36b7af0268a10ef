#include "common/host_calls.h"

#include "platform/sync.h"

namespace Ostrel {

// The entries in progress, linked through the scopes themselves. Constant-initialised and never
// destroyed: it is ready before anything runs, makes the C++ runtime keep nothing for it (no
// guard, no destructor at unload), and a platform thread may still be inside a notification while
// the process ends.
struct HostCallRecord {
  Lock lock;
  ConditionVariable left;  // an entry has left the record
  HostCallScope* first = nullptr;

  static HostCallRecord& The();

  // Under the lock: whether an entry of `owner` is in the record for `thread` (for any thread
  // but `thread`, with `elsewhere`).
  bool Holds(const HostCallOwner* owner, DWORD thread, bool elsewhere) const {
    for (const HostCallScope* entry = first; entry; entry = entry->m_Next)
      if (entry->m_Owner == owner && (entry->m_Thread == thread) != elsewhere) return true;
    return false;
  }
};

namespace {

HostCallRecord g_Record;

}  // namespace

HostCallRecord& HostCallRecord::The() { return g_Record; }

void HostCallOwner::Close() {
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  m_Closed = true;
}

bool HostCallOwner::Closed() const {
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  return m_Closed;
}

bool HostCallOwner::InsideOnThisThread() const {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  return record.Holds(this, thread, false);
}

void HostCallOwner::WaitForCallsElsewhere() const {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  record.left.SleepUntil(hold, [&] { return !record.Holds(this, thread, true); });
}

HostCallScope::HostCallScope(HostCallOwner& owner) : m_Thread(GetCurrentThreadId()), m_Owner(&owner) {
  Enter(true);
}

HostCallScope::HostCallScope() : m_Thread(GetCurrentThreadId()), m_Owner(nullptr) { Enter(false); }

// The owner's state is read under the same lock that closing takes, so a call either began before
// the close (and a wait for the owner's calls sees it) or does not begin at all.
void HostCallScope::Enter(bool of_an_owner) {
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  if (of_an_owner && m_Owner->m_Closed) return;
  m_Next = record.first;
  record.first = this;
  m_Entered = true;
}

HostCallScope::~HostCallScope() {
  if (!m_Entered) return;
  HostCallRecord& record = HostCallRecord::The();
  {
    LockGuard hold(record.lock);
    for (HostCallScope** link = &record.first; *link; link = &(*link)->m_Next) {
      if (*link == this) {
        *link = m_Next;
        break;
      }
    }
  }
  record.left.WakeAll();
}

bool InsideNotification() {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  LockGuard hold(record.lock);
  return record.Holds(nullptr, thread, false);
}

}  // namespace Ostrel
