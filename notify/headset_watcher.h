// The headset watcher: a thread that asks the APO component every 300 ms whether a headset is
// plugged into the service's endpoint and records the answer as the APO's speaker-type value,
// where the speaker-type watcher picks it up. It never calls the host.
#pragma once

#include "common/owners.h"
#include "common/zelvar.h"
#include "ostrel/Text.h"
#include "platform/sync.h"
#include "query/vendor_id_cache.h"

namespace Ostrel {

class HeadsetWatcher {
 public:
  // Starts the thread. `reg_path` is the service's APO settings path; `support` (the service's
  // vendor-id cache) and `stop_event` are the service's and outlive the watcher. Throws what
  // copying the path throws (no memory). A thread that the system cannot start leaves the
  // watcher without one (Started() is false), and the service then runs without it.
  HeadsetWatcher(const String& reg_path, VendorIdCache& support, HANDLE stop_event);
  // Waits without time-out for the thread to end: the stop event is set first, or the thread has
  // ended by itself.
  ~HeadsetWatcher();
  HeadsetWatcher(const HeadsetWatcher&) = delete;
  HeadsetWatcher& operator=(const HeadsetWatcher&) = delete;

  bool Started() const { return static_cast<bool>(m_Thread); }

 private:
  static DWORD WINAPI sThreadEntry(LPVOID watcher);
  void HeadsetNotifyThread();
  ComPtr<IZelvarEndpointInfo> FindEndpointInfo();
  bool IsHeadsetConnected(IZelvarEndpointInfo4* ei4, bool& is_connected);
  bool SetRegistryHeadsetValue(bool headset_connected);

  const String m_RegPath;
  VendorIdCache& m_AudioSupport;
  const HANDLE m_StopThreadEvent;
  Thread m_Thread;  // last: started once everything it reads is in place
};

}  // namespace Ostrel
