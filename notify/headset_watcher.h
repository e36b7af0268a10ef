// The headset watcher: a thread that asks the APO component every 300 ms whether a headset is
// plugged into the service's endpoint and records the answer as the APO's speaker-type value,
// where the speaker-type watcher picks it up. It never calls the host.
#pragma once

#include <thread>

#include "common/owners.h"
#include "common/zelvar.h"
#include "ostrel/Text.h"
#include "query/vendor_id_cache.h"

namespace Ostrel {

class HeadsetWatcher {
 public:
  // Starts the thread. `reg_path` is the service's APO settings path; `support` (the service's
  // vendor-id cache) and `stop_event` are the service's and outlive the watcher. Throws what starting a thread throws (the service
  // then runs without the watcher).
  HeadsetWatcher(const String& reg_path, VendorIdCache& support, HANDLE stop_event);
  // Waits without time-out for the thread to end: the stop event is set first, or the thread has
  // ended by itself.
  ~HeadsetWatcher();
  HeadsetWatcher(const HeadsetWatcher&) = delete;
  HeadsetWatcher& operator=(const HeadsetWatcher&) = delete;

 private:
  void HeadsetNotifyThread();
  ComPtr<IZelvarEndpointInfo> FindEndpointInfo();
  bool IsHeadsetConnected(IZelvarEndpointInfo4* ei4, bool& is_connected);
  bool SetRegistryHeadsetValue(bool headset_connected);

  const String m_RegPath;
  VendorIdCache& m_AudioSupport;
  const HANDLE m_StopThreadEvent;
  std::thread m_Thread;  // last: started once everything it reads is in place
};

}  // namespace Ostrel
