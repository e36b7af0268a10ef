// The notification service's life: construction, the watcher threads' start and stop, shutdown
// and release.
#include "ostrel/AudioNotify.h"

#include "common/endpoints.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/owners.h"
#include "common/trace.h"
#include "notify/notification_client.h"

namespace Ostrel {
namespace {

constexpr int kStopAttempts = 100;
constexpr DWORD kStopRetryMs = 10;

}  // namespace

void detail::EventCloser::operator()(void* event) const { CloseHandle(static_cast<HANDLE>(event)); }

void detail::NotificationClientDeleter::operator()(NotificationClient* client) const { delete client; }

// Whatever throws on the way (an allocation, a thread that cannot start) ends the construction
// where it stands: each step leaves the service in a state that the shutdown undoes, and nothing
// after the failed step happens, so a watcher that did not start is never waited for.
AudioNotify::AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
                         bool register_for_device_notifications, bool monitor_ep_settings)
    : m_Callback(std::move(callback)) {
  NothingOnThrow([&] {
    m_RegPath = registry_path;
    m_AudioSupport = std::make_unique<AudioSupport>();
    Trace(TEXT("AudioNotify, reg path is "), m_RegPath);

    if (register_for_device_notifications) {
      m_NotifyClient.reset(new NotificationClient(m_Callback, true));
      // The platform keeps the registration after this enumerator is gone; the shutdown withdraws
      // it through a fresh one.
      if (ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator()) {
        if (SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(m_NotifyClient.get())))
          m_RegisteredWithMMDeviceEnumerator = true;
      }
    }

    m_StopThreadEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // A watcher without a stop event could never be stopped, and the shutdown would wait for it
    // for ever: without the event no watcher starts.
    if (!m_StopThreadEvent) return;
    SetupRegistryNotification();
    if (monitor_ep_settings) SetupHeadsetDetection();
  });
}

AudioNotify::~AudioNotify() { CleanUp(); }

void AudioNotify::Dispose() { CleanUp(); }

void AudioNotify::CleanUp() {
  ShutdownNotifications();
  if (m_NotifyClient) {
    // Its unregistration never succeeded, so the platform may still call it: it must outlive
    // the service. It is left to the process, silenced, rather than freed under the platform.
    m_NotifyClient->Silence();
    (void)m_NotifyClient.release();
    // The registration goes with it: a later shutdown, or the destruction after Dispose, has no
    // client left to unregister.
    m_RegisteredWithMMDeviceEnumerator = false;
  }
  if (m_AudioSupport) {
    m_AudioSupport->Dispose();
    m_AudioSupport.reset();
  }
  m_StopThreadEvent.reset();
}

void AudioNotify::ShutdownNotifications() {
  if (m_RegisteredWithMMDeviceEnumerator) {
    if (ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator()) {
      if (SUCCEEDED(enumerator->UnregisterEndpointNotificationCallback(m_NotifyClient.get())))
        m_RegisteredWithMMDeviceEnumerator = false;
    }
  }
  if (m_RegisteredWithMMDeviceEnumerator) {
    // Still registered: the client stays alive (a later shutdown tries again), but the host hears
    // nothing more from it.
    m_NotifyClient->Silence();
  } else {
    m_NotifyClient.reset();
  }
  TeardownRegistryNotification();
}

// A thread that cannot be started (std::system_error, or no memory for its state) leaves the
// service without that watcher; its thread object stays empty, so the teardown waits for nothing.
void AudioNotify::SetupRegistryNotification() {
  NothingOnThrow([&] { m_RegNotifyThread = std::thread(sRegNotifyThread, this); });
}

void AudioNotify::SetupHeadsetDetection() {
  NothingOnThrow([&] { m_HeadsetNotifyThread = std::thread(sHeadsetNotifyThread, this); });
}

void AudioNotify::sRegNotifyThread(void* obj) { static_cast<AudioNotify*>(obj)->RegNotifyThread(); }

void AudioNotify::sHeadsetNotifyThread(void* obj) {
  static_cast<AudioNotify*>(obj)->HeadsetNotifyThread();
}

void AudioNotify::TeardownRegistryNotification() {
  // The joins below wait for ever: a stop that did not reach the watchers is sent again. Setting
  // a valid event does not fail for long, so this ends.
  if (m_StopThreadEvent) {
    for (int attempt = 0; !SetEvent(m_StopThreadEvent.get()) && attempt < kStopAttempts; ++attempt)
      Sleep(kStopRetryMs);
  }
  if (m_RegNotifyThread.joinable()) m_RegNotifyThread.join();
  if (m_HeadsetNotifyThread.joinable()) m_HeadsetNotifyThread.join();
}

// The render key of the service's endpoint, from the part of m_RegPath from its last "{" (the
// render endpoint list's own path and a separator, which names no endpoint, when it has none).
String AudioNotify::GetRenderKey() const { return RenderKey(EndpointGuidFromBrace(m_RegPath)); }

}  // namespace Ostrel
