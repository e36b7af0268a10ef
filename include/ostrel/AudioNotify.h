// The notification service: tells the host of default-device changes, device arrivals and
// speaker-type changes of the endpoint that it shows, and answers questions about endpoints.
//
// Inline code over the C interface (ostrel/ostrel_c.h), compiled with the host's own compiler and
// C++ runtime: nothing of C++ crosses the library's boundary, so a host of any compiler uses it.
#pragma once

#include <memory>
#include <utility>

#include "ostrel/FormFactor.h"
#include "ostrel/NotificationCallback.h"
#include "ostrel/Text.h"
#include "ostrel/detail/Texts.h"
#include "ostrel/ostrel_c.h"

namespace Ostrel {

// Threads and calls:
// - The host creates, queries, shuts down and releases the service from its own thread, with COM
//   initialised there, and serialises its calls on one object. No callback waits for the host's
//   thread while that thread shuts the service down or releases it (the shutdown waits for the
//   callbacks in progress, so it would wait for itself). A release on a thread without COM still
//   withdraws the device notifications.
// - A NotificationCallback operation may shut its own service down, dispose of it or destroy it
//   (and with it drop the host's last reference to the callback object); one on the platform's
//   notification thread (DefaultDeviceChanged, DeviceAdded) may also create, shut down or destroy
//   any other service. Such a call returns at once: no callback of that service starts any more,
//   the one making the call and others already running go on, and the library finishes the rest
//   on a thread of its own once they have returned (ostrel/ostrel_c.h says more).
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
//   the results (an operation's neutral answer, or nothing done). The callback's operations
//   must return normally: one that throws ends the process (std::terminate), as nothing may
//   unwind into the library's threads.
// - The service keeps the callback object alive for as long as the library may call it: until
//   the destructor returns, or, for a destruction from inside a callback, until that callback and
//   the others running have returned. It is let go on the library's thread then.
class AudioNotify {
 public:
  AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
              bool register_for_device_notifications, bool monitor_ep_settings) noexcept {
    // Without memory for the path or the callback's holder, and for a path that cannot cross the
    // C interface whole, the service is one that does nothing: every operation gives its neutral
    // answer.
    if (!detail::CrossesWhole(registry_path)) {
      try {
        m_RegPath = registry_path;
      } catch (...) {
      }
      return;
    }
    Host* host = nullptr;
    try {
      m_RegPath = registry_path;
      host = new Host{std::move(callback), registry_path};
    } catch (...) {
      return;
    }
    ostrel_callbacks callbacks = {};
    callbacks.size = sizeof(callbacks);
    callbacks.context = host;
    callbacks.default_device_changed = &Host::DefaultDeviceChanged;
    callbacks.speaker_type_changed_in_registry = &Host::SpeakerTypeChangedInRegistry;
    callbacks.device_added = &Host::DeviceAdded;
    callbacks.release_context = &Host::Released;
    m_Service = ostrel_notify_create(&callbacks, host->reg_path.c_str(), register_for_device_notifications ? 1 : 0,
                                     monitor_ep_settings ? 1 : 0);
    // A service that was made lets the holder go itself, once nothing can call it any more.
    if (!m_Service) delete host;
  }

  // The release; once it has returned, no callback runs or will start, and the callback object
  // is let go. From inside a callback it returns at once, and the rest follows (see above).
  ~AudioNotify() { ostrel_notify_release(m_Service); }
  AudioNotify(const AudioNotify&) = delete;
  AudioNotify& operator=(const AudioNotify&) = delete;

  // The APO settings path given to the constructor, unchanged. Safe from any thread.
  const String& RegistryPath() const noexcept { return m_RegPath; }

  void ShutdownNotifications() noexcept { ostrel_notify_shutdown_notifications(m_Service); }
  void Dispose() noexcept { ostrel_notify_dispose(m_Service); }

  // The form factor of the service's own endpoint: the driver's flags, then the codec's headphone
  // state for a "VEN_14F1" or "VEN_111D" codec. `apo_reg_path` names only the vendor-id cache
  // entries used. kFF_NumFormFactors when undecided, and after the release.
  FormFactor GetEndpointFormFactor(const String& apo_reg_path) noexcept {
    if (!detail::CrossesWhole(apo_reg_path)) return kFF_NumFormFactors;
    return static_cast<FormFactor>(ostrel_notify_get_endpoint_form_factor(m_Service, apo_reg_path.c_str()));
  }
  // The form factor of the default render endpoint of the multimedia role, from its driver flags.
  FormFactor GetEndpointFormFactor() noexcept {
    return static_cast<FormFactor>(ostrel_notify_get_default_endpoint_form_factor(m_Service));
  }
  // 1 when `sDeviceID`, an endpoint GUID in braces, names the default render endpoint of the
  // console role (letter case ignored); 0 otherwise or when the test fails.
  int IsDefaultEndpoint(const String& sDeviceID) noexcept {
    if (!detail::CrossesWhole(sDeviceID)) return 0;
    return ostrel_notify_is_default_endpoint(m_Service, sDeviceID.c_str());
  }
  // Writes each render endpoint's preset file path into its device properties, where the file
  // exists and the endpoint allows it. Works before and after ShutdownNotifications.
  void SetupConfigFiles() noexcept { ostrel_notify_setup_config_files(m_Service); }

 private:
  // What the library's callbacks reach: the host's callback object, kept alive with it, and the
  // service's path, which every speaker-type change names. The library owns it once the service is
  // made and lets it go through Released, when no call can reach it any more, which may be after
  // the AudioNotify itself has gone (a destruction from inside a callback). Its functions are the
  // C callbacks; a text that cannot be copied (no memory) drops the call. Each call holds a
  // reference of its own to the callback object, so that the host may drop every other one from
  // inside it.
  struct Host {
    std::shared_ptr<NotificationCallback> callback;
    const String reg_path;

    static void OSTREL_CALL DefaultDeviceChanged(void* context, const ostrel_char* device_id) noexcept {
      const std::shared_ptr<NotificationCallback> callback = static_cast<Host*>(context)->callback;
      String text;
      if (!callback || !detail::CopyText(device_id, text)) return;
      callback->DefaultDeviceChanged(text);
    }
    static void OSTREL_CALL SpeakerTypeChangedInRegistry(void* context, const ostrel_char* reg_path,
                                                         ostrel_form_factor new_form_factor) noexcept {
      auto* host = static_cast<Host*>(context);
      const std::shared_ptr<NotificationCallback> callback = host->callback;
      if (!callback) return;
      const auto form_factor = static_cast<FormFactor>(new_form_factor);
      if (reg_path && host->reg_path.compare(reg_path) == 0) {
        callback->SpeakerTypeChangedInRegistry(host->reg_path, form_factor);
        return;
      }
      String text;
      if (!detail::CopyText(reg_path, text)) return;
      callback->SpeakerTypeChangedInRegistry(text, form_factor);
    }
    static void OSTREL_CALL DeviceAdded(void* context, const ostrel_char* device_id) noexcept {
      const std::shared_ptr<NotificationCallback> callback = static_cast<Host*>(context)->callback;
      String text;
      if (!callback || !detail::CopyText(device_id, text)) return;
      callback->DeviceAdded(text);
    }
    static void OSTREL_CALL Released(void* context) noexcept { delete static_cast<Host*>(context); }
  };

  String m_RegPath;
  ostrel_notify* m_Service = nullptr;
};

}  // namespace Ostrel
