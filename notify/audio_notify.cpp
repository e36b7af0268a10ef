// The notification service: its life (construction, the watchers' start and stop, shutdown and
// release) and the host's operations, each answered by the subsystem that knows how.
#include "notify/audio_notify.h"

#include <memory>

#include "common/endpoints.h"
#include "common/module.h"
#include "common/no_throw.h"
#include "common/owners.h"
#include "common/trace.h"
#include "notify/headset_watcher.h"
#include "notify/notification_client.h"
#include "notify/speaker_type_watcher.h"
#include "provision/arrivals.h"
#include "provision/preset_registration.h"
#include "query/default_endpoint.h"
#include "query/form_factor.h"
#include "query/vendor_id_cache.h"

namespace Ostrel::detail {
namespace {

constexpr int kStopAttempts = 100;
constexpr DWORD kStopRetryMs = 10;

// Destroys the device notification client directly: its Release never frees it.
struct NotificationClientDeleter {
  void operator()(NotificationClient* client) const { delete client; }
};

}  // namespace

// Everything the service owns. The host serialises its calls on one service, so the fields need
// no lock: each that a watcher reads is set before the watcher starts and stays as it is until
// the watcher has been joined.
class AudioNotify::Impl {
 public:
  // Whatever throws on the way (an allocation, a thread that cannot start) ends the construction
  // where it stands: each step leaves the service in a state that the shutdown undoes, and
  // nothing after the failed step happens, so a watcher that did not start is never waited for.
  Impl(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
       bool register_for_device_notifications, bool monitor_ep_settings)
      : m_Callback(std::move(callback)) {
    NothingOnThrow([&] {
      m_RegPath = registry_path;
      // The endpoint that the path names, as the watchers and the queries read it, made once.
      m_DriverKey = GetRenderKey() + kFxPropertiesSubkey;
      m_AudioSupport = std::make_unique<VendorIdCache>();
      Trace(TEXT("AudioNotify, reg path is "), m_RegPath);

      if (register_for_device_notifications) {
        m_NotifyClient.reset(new NotificationClient(m_Callback));
        // The platform keeps the registration after this enumerator is gone; the shutdown
        // withdraws it through a fresh one.
        if (ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator()) {
          if (SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(m_NotifyClient.get())))
            m_RegisteredWithMMDeviceEnumerator = true;
        }
        // An earlier arrival that found no thread to provision it gets another chance.
        ResumeArrivals();
      }

      m_StopThreadEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      // A watcher without a stop event could never be stopped, and the shutdown would wait for it
      // for ever: without the event no watcher starts.
      if (!m_StopThreadEvent) return;
      SetupRegistryNotification();
      if (monitor_ep_settings) SetupHeadsetDetection();
    });
  }

  ~Impl() { CleanUp(); }

  // The clean-up sequence: the shutdown, then the helper and the stop event, which the watchers
  // used; repeated, it changes nothing.
  void CleanUp() {
    ShutdownNotifications();
    if (m_NotifyClient) {
      // Its unregistration never succeeded, so the platform may still call it: it must outlive
      // the service. The shutdown has silenced it; it is left to the process rather than freed
      // under the platform, and the library's code with it: a host that unloads the library
      // afterwards must not leave the platform calling into code that is gone.
      (void)m_NotifyClient.release();
      PinLibrary();
      // The registration goes with it: a later shutdown, or the destruction after Dispose, has
      // no client left to unregister.
      m_RegisteredWithMMDeviceEnumerator = false;
    }
    if (m_AudioSupport) {
      m_AudioSupport->Dispose();
      m_AudioSupport.reset();
    }
    m_StopThreadEvent.reset();
  }

  // Withdraws the registration, destroys the client, stops and joins both watchers. Nothing here
  // allocates; the waits are without time-out.
  void ShutdownNotifications() {
    if (m_RegisteredWithMMDeviceEnumerator &&
        SUCCEEDED(UnregisterNotificationClient(m_NotifyClient.get())))
      m_RegisteredWithMMDeviceEnumerator = false;
    if (m_RegisteredWithMMDeviceEnumerator) {
      // Still registered: the client stays alive (a later shutdown tries again), but the host
      // hears nothing more from it.
      m_NotifyClient->Silence();
    } else {
      m_NotifyClient.reset();
    }
    TeardownRegistryNotification();
  }

  const String& RegistryPath() const { return m_RegPath; }
  // The driver's "FxProperties" key of the service's endpoint.
  const String& DriverKey() const { return m_DriverKey; }
  VendorIdCache* Support() const { return m_AudioSupport.get(); }

 private:
  // A watcher that cannot be started (std::system_error, or no memory) leaves the service
  // without it: its field stays empty, so the teardown waits for nothing.
  void SetupRegistryNotification() {
    NothingOnThrow([&] {
      m_RegNotifyThread =
          std::make_unique<SpeakerTypeWatcher>(*m_Callback, m_RegPath, m_DriverKey, m_StopThreadEvent.get());
    });
  }

  void SetupHeadsetDetection() {
    NothingOnThrow([&] {
      m_HeadsetNotifyThread =
          std::make_unique<HeadsetWatcher>(m_RegPath, *m_AudioSupport, m_StopThreadEvent.get());
    });
  }

  // The render key of the service's endpoint, from the part of m_RegPath from its last "{" (the
  // render endpoint list's own path and a separator, which names no endpoint, when it has none).
  String GetRenderKey() const { return RenderKey(EndpointGuidFromBrace(m_RegPath)); }

  // Sets the stop event, then joins the speaker-type watcher and the headset watcher, in that
  // order, each without time-out. A stop that did not reach the watchers is sent again: setting a
  // valid event does not fail for long, so this ends.
  void TeardownRegistryNotification() {
    if (m_StopThreadEvent) {
      for (int attempt = 0; !SetEvent(m_StopThreadEvent.get()) && attempt < kStopAttempts; ++attempt)
        Sleep(kStopRetryMs);
    }
    m_RegNotifyThread.reset();
    m_HeadsetNotifyThread.reset();
  }

  bool m_RegisteredWithMMDeviceEnumerator = false;
  std::unique_ptr<NotificationClient, NotificationClientDeleter> m_NotifyClient;
  const std::shared_ptr<NotificationCallback> m_Callback;
  String m_RegPath;
  String m_DriverKey;
  // The service's query helper: its vendor-id cache, which the headset watcher asks too.
  std::unique_ptr<VendorIdCache> m_AudioSupport;
  std::unique_ptr<HeadsetWatcher> m_HeadsetNotifyThread;
  std::unique_ptr<SpeakerTypeWatcher> m_RegNotifyThread;
  UniqueHandle m_StopThreadEvent;
};

// Without memory for its implementation the service is one that does nothing: every operation
// gives its neutral answer.
AudioNotify::AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
                         bool register_for_device_notifications, bool monitor_ep_settings) {
  NothingOnThrow([&] {
    m_Impl = std::make_unique<Impl>(std::move(callback), registry_path, register_for_device_notifications,
                                    monitor_ep_settings);
  });
}

AudioNotify::~AudioNotify() = default;

const String& AudioNotify::RegistryPath() const {
  static const String kNone;
  return m_Impl ? m_Impl->RegistryPath() : kNone;
}

void AudioNotify::ShutdownNotifications() {
  if (m_Impl) m_Impl->ShutdownNotifications();
}

void AudioNotify::Dispose() {
  if (m_Impl) m_Impl->CleanUp();
}

FormFactor AudioNotify::GetEndpointFormFactor(const String& apo_reg_path) {
  return NeutralOnThrow(kFF_NumFormFactors, [&] {
    // After the release there is no helper to ask with.
    VendorIdCache* support = m_Impl ? m_Impl->Support() : nullptr;
    if (!support) return kFF_NumFormFactors;
    return OwnEndpointFormFactor(*support, m_Impl->DriverKey(), apo_reg_path);
  });
}

FormFactor AudioNotify::GetEndpointFormFactor() {
  return NeutralOnThrow(kFF_NumFormFactors, [] { return DefaultEndpointFormFactor(); });
}

int AudioNotify::IsDefaultEndpoint(const String& sDeviceID) {
  return NeutralOnThrow(0, [&] { return IsDefaultRenderEndpoint(sDeviceID); });
}

// A failure to allocate ends the whole operation, as a failed enumeration does.
void AudioNotify::SetupConfigFiles() {
  NothingOnThrow([] { ProvisionRenderEndpoints(); });
}

}  // namespace Ostrel::detail
