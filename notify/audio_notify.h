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
//   initialised there, and serialises its calls on one object; a call made from inside a callback
//   counts as one of them. A release on a thread without COM still withdraws the device
//   notifications.
// - DefaultDeviceChanged and DeviceAdded come on the platform's notification thread, possibly
//   before the constructor has returned; SpeakerTypeChangedInRegistry comes on the speaker-type
//   watcher thread. Every call passes the service's gate, which the shutdown closes.
// - ShutdownNotifications closes the gate and waits for the calls still running, withdraws the
//   device notification registration, then stops and joins both watcher threads without
//   time-out; after it no callback runs or comes. Dispose does the same and then releases the
//   helper and the stop event; Release does what Dispose does and then hands the object to the
//   caller's function to be destroyed. Each may be repeated (but nothing after Release).
// - Made from inside one of the service's own callbacks, or on the platform's notification thread
//   (inside any service's callback there), ShutdownNotifications, Dispose and Release neither
//   wait nor touch the registration: they close the gate, so that no further call reaches the
//   host, and return; the rest of their work is done on a finisher thread of the service's own,
//   which holds the library loaded, once the calls running have returned. A later operation from
//   the host's thread first waits for that thread. A service made on the platform's notification
//   thread registers for device notifications on a thread of its own, without waiting for it.
// - Each device arrival is provisioned 600 ms later on one of the library's preset-registration
//   threads (at most three), which take the arrivals of the whole process in the order they came;
//   they use nothing of the service and may outlive it.
// - No operation lets an exception out, but the constructor, which throws std::bad_alloc when the
//   service cannot be made (nothing of it is left then). Any other failure, of the platform or of
//   memory, shows only in the results (an operation's neutral answer, or nothing done).
class AudioNotify {
 public:
  AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
              bool register_for_device_notifications, bool monitor_ep_settings);
  // The clean-up, when Release did not run it.
  ~AudioNotify();
  AudioNotify(const AudioNotify&) = delete;
  AudioNotify& operator=(const AudioNotify&) = delete;

  // The APO settings path given to the constructor, unchanged. Safe from any thread.
  const String& RegistryPath() const;

  void ShutdownNotifications() noexcept;
  void Dispose() noexcept;
  // The end of the service: what Dispose does, then `released(argument)`, which destroys this
  // object, once no call of the host runs or can start. On the host's thread it has happened
  // when Release returns; from inside a callback (see above) it happens on the finisher thread
  // later, after the calls running have returned. Nothing of the object is used after Release.
  using Released = void (*)(void* argument) noexcept;
  void Release(Released released, void* argument) noexcept;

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
  // What the service holds: its gate, client, callback, path, query helper, watchers, stop event
  // and the threads that finish what cannot be done where it was asked.
  class Impl;
  const std::unique_ptr<Impl> m_Impl;
};

}  // namespace Ostrel::detail
