// The host's side of a notification service, as the library calls it. The C interface gives each
// service one, over the host's C callbacks (capi/); the library never sees the host's own types.
#pragma once

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"

namespace Ostrel::detail {

// No call ever comes from inside an operation that the host called: DefaultDeviceChanged and
// DeviceAdded arrive on the platform's notification thread, SpeakerTypeChangedInRegistry on the
// service's speaker-type watcher thread, possibly two at once on different threads. The
// operations return normally; they may shut down or release the service (detail::AudioNotify
// says what follows).
class NotificationCallback {
 public:
  // `device_id` is the endpoint id of the new default device, or empty text when the platform
  // reports that no device is left. Every flow and role is reported, without telling which.
  virtual void DefaultDeviceChanged(const String& device_id) = 0;
  // `reg_path` is always the service's own APO settings path, whichever key changed.
  virtual void SpeakerTypeChangedInRegistry(const String& reg_path, FormFactor new_form_factor) = 0;
  virtual void DeviceAdded(const String& device_id) = 0;

 protected:
  ~NotificationCallback() = default;
};

}  // namespace Ostrel::detail
