// The notification service behind the C interface's ostrel_notify: tells the host of
// default-device changes, device arrivals and speaker-type changes of the endpoint that it shows,
// and answers questions about endpoints.
#pragma once

#include <memory>

#include "notify/notification_callback.h"
#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"

namespace Ostrel::detail {

// Threads and calls:
// - The host creates, queries, shuts down and releases the service from its own thread, with COM
//   initialised there, and serialises its calls on one object. It never shuts the service down or
//   releases it from inside a callback, and no callback waits for the host's thread while that
//   thread does (the shutdown waits for the callbacks in progress). A release on a thread
//   without COM still withdraws the device notifications.
// - DefaultDeviceChanged and DeviceAdded come on the platform's notification thread, possibly
//   before the constructor has returned; SpeakerTypeChangedInRegistry comes on the speaker-type
//   watcher thread.
// - ShutdownNotifications withdraws the device notification registration, then stops and joins
//   both watcher threads without time-out; after it no callback comes. Dispose (or destruction)
//   does the same and then releases the helper and the stop event. Both may be repeated.
// - Each device arrival is provisioned 600 ms later on one of the library's preset-registration
//   threads (at most three), which take the arrivals of the whole process in the order they came;
//   they use nothing of the service and may outlive it.
// - No operation lets an exception out: a failure, of the platform or of memory, shows only in
//   the results (an operation's neutral answer, or nothing done).
class AudioNotify {
 public:
  AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
              bool register_for_device_notifications, bool monitor_ep_settings);
  ~AudioNotify();
  AudioNotify(const AudioNotify&) = delete;
  AudioNotify& operator=(const AudioNotify&) = delete;

  // The APO settings path given to the constructor, unchanged. Safe from any thread.
  const String& RegistryPath() const;

  void ShutdownNotifications();
  void Dispose();

  // The form factor of the service's own endpoint: the driver's flags, then the codec's headphone
  // state for a "VEN_14F1" or "VEN_111D" codec. `apo_reg_path` names only the vendor-id cache
  // entries used. kFF_NumFormFactors when undecided, and after the release.
  FormFactor GetEndpointFormFactor(const String& apo_reg_path);
  // The form factor of the default render endpoint of the multimedia role, from its driver flags.
  FormFactor GetEndpointFormFactor();
  // 1 when `sDeviceID`, an endpoint GUID in braces, names the default render endpoint of the
  // console role (letter case ignored); 0 otherwise or when the test fails.
  int IsDefaultEndpoint(const String& sDeviceID);
  // Writes each render endpoint's preset file path into its device properties, where the file
  // exists and the endpoint allows it. Works before and after ShutdownNotifications.
  void SetupConfigFiles();

 private:
  // What the service holds: its client, callback, path, query helper, watchers and stop event.
  class Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace Ostrel::detail
