// The host's side of the notification service.
#pragma once

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"

namespace Ostrel {

// Implemented by the host and handed to AudioNotify as a shared reference; the service keeps the
// object alive for as long as the library may call it, and each call holds a reference of its
// own, so that the host may drop all of its own from inside the call.
//
// No call ever comes from inside an operation that the host called: DefaultDeviceChanged and
// DeviceAdded arrive on the platform's notification thread, SpeakerTypeChangedInRegistry on the
// service's speaker-type watcher thread. The operations must return normally (one that throws
// ends the process, std::terminate: nothing may unwind into the library's threads), and must not
// wait for the host's thread while that thread shuts the service down or releases it: the
// shutdown waits for the callbacks in progress, so it would wait for itself. They may shut down,
// dispose of or destroy their own service (DefaultDeviceChanged and DeviceAdded any service),
// which then returns at once (AudioNotify.h).
class NotificationCallback {
 public:
  // `device_id` is the endpoint id of the new default device, or empty text when the platform
  // reports that no device is left. Every flow and role is reported, without telling which.
  virtual void DefaultDeviceChanged(const String& device_id) = 0;
  // `reg_path` is always the service's own APO settings path, whichever key changed.
  virtual void SpeakerTypeChangedInRegistry(const String& reg_path, FormFactor new_form_factor) = 0;
  virtual void DeviceAdded(const String& device_id) = 0;

  virtual ~NotificationCallback() = default;
};

}  // namespace Ostrel
