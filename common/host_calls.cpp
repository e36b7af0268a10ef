#include "common/host_calls.h"

#include <condition_variable>
#include <mutex>

namespace Ostrel {

// The entries in progress, linked through the scopes themselves. Never destroyed: a platform
// thread may still be inside a notification while the process ends.
struct HostCallRecord {
  std::mutex lock;
  std::condition_variable left;  // an entry has left the record
  HostCallScope* first = nullptr;

  static HostCallRecord& The() {
    static HostCallRecord* const record = new HostCallRecord;
    return *record;
  }

  // Under the lock: whether an entry of `owner` is in the record for `thread` (for any thread
  // but `thread`, with `elsewhere`).
  bool Holds(const HostCallOwner* owner, DWORD thread, bool elsewhere) const {
    for (const HostCallScope* entry = first; entry; entry = entry->m_Next)
      if (entry->m_Owner == owner && (entry->m_Thread == thread) != elsewhere) return true;
    return false;
  }
};

void HostCallOwner::Close() {
  HostCallRecord& record = HostCallRecord::The();
  std::lock_guard<std::mutex> hold(record.lock);
  m_Closed = true;
}

bool HostCallOwner::Closed() const {
  HostCallRecord& record = HostCallRecord::The();
  std::lock_guard<std::mutex> hold(record.lock);
  return m_Closed;
}

bool HostCallOwner::InsideOnThisThread() const {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  std::lock_guard<std::mutex> hold(record.lock);
  return record.Holds(this, thread, false);
}

void HostCallOwner::WaitForCallsElsewhere() const {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  std::unique_lock<std::mutex> hold(record.lock);
  record.left.wait(hold, [&] { return !record.Holds(this, thread, true); });
}

HostCallScope::HostCallScope(HostCallOwner& owner) : m_Thread(GetCurrentThreadId()), m_Owner(&owner) {
  Enter(true);
}

HostCallScope::HostCallScope() : m_Thread(GetCurrentThreadId()), m_Owner(nullptr) { Enter(false); }

// The owner's state is read under the same lock that closing takes, so a call either began before
// the close (and a wait for the owner's calls sees it) or does not begin at all.
void HostCallScope::Enter(bool of_an_owner) {
  HostCallRecord& record = HostCallRecord::The();
  std::lock_guard<std::mutex> hold(record.lock);
  if (of_an_owner && m_Owner->m_Closed) return;
  m_Next = record.first;
  record.first = this;
  m_Entered = true;
}

HostCallScope::~HostCallScope() {
  if (!m_Entered) return;
  HostCallRecord& record = HostCallRecord::The();
  {
    std::lock_guard<std::mutex> hold(record.lock);
    for (HostCallScope** link = &record.first; *link; link = &(*link)->m_Next) {
      if (*link == this) {
        *link = m_Next;
        break;
      }
    }
  }
  record.left.notify_all();
}

bool InsideNotification() {
  const DWORD thread = GetCurrentThreadId();
  HostCallRecord& record = HostCallRecord::The();
  std::lock_guard<std::mutex> hold(record.lock);
  return record.Holds(nullptr, thread, false);
}

}  // namespace Ostrel
