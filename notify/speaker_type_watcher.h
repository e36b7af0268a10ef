// The speaker-type watcher: a thread that tells the host when the speaker type of the service's
// endpoint changes, as the APO's settings value or the audio driver's flags record it. It sleeps
// in a wait on the two keys' change events and the service's stop event; it polls nothing.
#pragma once

#include "notify/notification_callback.h"
#include "ostrel/Text.h"
#include "platform/sync.h"
#include "platform/win32.h"

namespace Ostrel {

class SpeakerTypeWatcher {
 public:
  // Starts the thread. `reg_path` is the service's APO settings path (the key watched, and the
  // path the host is given); `driver_key` the path of the endpoint's "FxProperties" key, or empty
  // text for none; `callback` and `stop_event` are the service's and outlive the watcher. Throws
  // what copying the paths throws (no memory). A thread that the system cannot start leaves the
  // watcher without one (Started() is false), and the service then runs without it.
  SpeakerTypeWatcher(detail::NotificationCallback& callback, const String& reg_path, const String& driver_key,
                     HANDLE stop_event);
  // Waits without time-out for the thread to end: the stop event is set first, or the thread has
  // ended by itself.
  ~SpeakerTypeWatcher();
  SpeakerTypeWatcher(const SpeakerTypeWatcher&) = delete;
  SpeakerTypeWatcher& operator=(const SpeakerTypeWatcher&) = delete;

  bool Started() const { return static_cast<bool>(m_Thread); }

 private:
  static DWORD WINAPI sThreadEntry(LPVOID watcher);
  void RegNotifyThread();

  detail::NotificationCallback& m_Callback;
  const String m_RegPath;
  const String m_DriverKey;
  const HANDLE m_StopThreadEvent;
  Thread m_Thread;  // last: started once everything it reads is in place
};

}  // namespace Ostrel
