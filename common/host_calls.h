// The calls into the host that are running now, told apart by the thread that makes them: which
// threads are inside a callback of which service, and which of the platform's threads are inside
// one of its notifications. What a host asks of a service depends on where it asks from: from
// inside one of that service's callbacks the service must not wait for its callbacks to end (it
// would wait for itself), and on the platform's notification thread nothing may make or withdraw
// a registration or wait for anything (Core Audio deadlocks there).
//
// One record for the process, whose entries live on the stacks of the calls themselves, so that
// nothing of it allocates and it has no size to outgrow. Any thread may use it.
#pragma once

#include "platform/win32.h"

namespace Ostrel {

// The calls of one service's host, as the record counts them: whether they may still begin.
class HostCallOwner {
 public:
  HostCallOwner() = default;
  HostCallOwner(const HostCallOwner&) = delete;
  HostCallOwner& operator=(const HostCallOwner&) = delete;

  // From now on no call begins; calls already running go on. It is never opened again.
  void Close();
  bool Closed() const;
  // Whether the calling thread is inside one of these calls.
  bool InsideOnThisThread() const;
  // Waits until none of these calls runs on a thread other than the calling one. Without
  // time-out: a call of the host that never returns holds it up for good.
  void WaitForCallsElsewhere() const;

 private:
  friend class HostCallScope;
  bool m_Closed = false;  // under the record's lock
};

// While it lives, the calling thread is entered in the record as inside a call.
class HostCallScope {
 public:
  // Inside a call of `owner`, unless it is closed: then the call is not to be made (false below)
  // and nothing is entered.
  explicit HostCallScope(HostCallOwner& owner);
  // Inside one of the platform's notifications.
  HostCallScope();
  ~HostCallScope();
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

  explicit operator bool() const { return m_Entered; }

 private:
  friend struct HostCallRecord;
  void Enter(bool of_an_owner);

  const DWORD m_Thread;
  const HostCallOwner* const m_Owner;  // null for a notification
  HostCallScope* m_Next = nullptr;
  bool m_Entered = false;
};

// Whether the calling thread is inside one of the platform's notifications.
bool InsideNotification();

}  // namespace Ostrel
