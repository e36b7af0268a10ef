// The notification service: its life (construction, the watchers' start and stop, shutdown and
// release) and the host's operations, each answered by the subsystem that knows how.
#include "notify/audio_notify.h"

#include <memory>

#include "common/endpoints.h"
#include "common/host_calls.h"
#include "common/module.h"
#include "common/no_throw.h"
#include "common/owners.h"
#include "common/trace.h"
#include "notify/headset_watcher.h"
#include "notify/host_gate.h"
#include "notify/notification_client.h"
#include "notify/speaker_type_watcher.h"
#include "platform/sync.h"
#include "provision/arrivals.h"
#include "provision/preset_registration.h"
#include "query/default_endpoint.h"
#include "query/form_factor.h"
#include "query/vendor_id_cache.h"

namespace Ostrel::detail {
namespace {

constexpr int kStopAttempts = 100;
constexpr DWORD kStopRetryMs = 10;

// A release that finds the client's unregistration refused tries again this often, pausing a
// little longer each time, before it gives the client up to the process: a refusal may pass
// (the audio service restarting, a moment without memory), and a client kept is kept for good.
constexpr int kUnregisterRetries = 3;
constexpr DWORD kUnregisterRetryMs = 20;

// Destroys the device notification client directly: its Release never frees it.
struct NotificationClientDeleter {
  void operator()(NotificationClient* client) const { delete client; }
};

}  // namespace

// Everything the service owns. The host serialises its calls on one service, so the fields need
// no lock but the finisher's: each that a watcher reads is set before the watcher starts and stays
// as it is until the watcher has been joined; the registration made on a thread of its own is read
// only once that thread has been waited for.
class AudioNotify::Impl {
 public:
  // What the host has asked of the service, in the order the stages follow each other.
  enum Stage { kRunning, kShutDown, kDisposed, kReleased };

  // Whatever throws on the way (an allocation) is undone before it goes on to the caller: the
  // service is then not made. A watcher whose thread the system cannot start is left out, as the
  // platform's other failures are. (Undone on the platform's notification thread, that joins the
  // watchers just started, which see their stop at once: the one wait ever made there, and only
  // when memory runs out.)
  Impl(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
       bool register_for_device_notifications, bool monitor_ep_settings)
      : m_Gate(std::make_shared<HostGate>(std::move(callback))) {
    // On the platform's notification thread nothing may be registered, nor waited for: the
    // registration is left to a thread of the service's own, started last, when nothing can fail
    // any more that would have to be undone there.
    const bool register_later = register_for_device_notifications && InsideNotification();
    try {
      m_RegPath = registry_path;
      // The endpoint that the path names, as the watchers and the queries read it, made once.
      m_DriverKey = GetRenderKey() + kFxPropertiesSubkey;
      m_AudioSupport = std::make_unique<VendorIdCache>();
      Trace(TEXT("AudioNotify, reg path is "), m_RegPath);

      if (register_for_device_notifications) {
        m_NotifyClient.reset(new NotificationClient(m_Gate));
        if (!register_later) Register();
        // An earlier arrival that found no thread to provision it gets another chance.
        ResumeArrivals();
      }

      m_StopThreadEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      // A watcher without a stop event could never be stopped, and the shutdown would wait for it
      // for ever: without the event no watcher starts.
      if (m_StopThreadEvent) {
        SetupRegistryNotification();
        if (monitor_ep_settings) SetupHeadsetDetection();
      }
    } catch (...) {
      CleanUpNow();
      throw;
    }
    if (register_later) StartRegistration();
  }

  // Run on the host's thread after Release (nothing left to do), or on the finisher thread from
  // the function that Release was given.
  ~Impl() {
    if (GetCurrentThreadId() != m_FinisherId) WaitForFinisher();
    CleanUpNow();
  }

  void ShutdownNotifications() {
    if (MustNotWait()) return Defer(kShutDown, nullptr, nullptr);
    WaitForFinisher();
    ShutdownNow();
  }

  void Dispose() {
    if (MustNotWait()) return Defer(kDisposed, nullptr, nullptr);
    WaitForFinisher();
    CleanUpNow();
  }

  void Release(Released released, void* argument) {
    if (MustNotWait()) return Defer(kReleased, released, argument);
    WaitForFinisher();
    CleanUpNow();
    released(argument);  // destroys this object
  }

  const String& RegistryPath() const { return m_RegPath; }
  // The driver's "FxProperties" key of the service's endpoint.
  const String& DriverKey() const { return m_DriverKey; }
  // None once the helper is released, or about to be: a dispose asked from inside a callback
  // leaves it to the finisher, and the host's queries must not meet it on its way out.
  VendorIdCache* Support() const { return m_Disposed.IsSet() ? nullptr : m_AudioSupport.get(); }

 private:
  // ---- The stages, on the host's thread or on the finisher -------------------------------------

  // The clean-up sequence: the shutdown, then the helper and the stop event, which the watchers
  // used; repeated, it changes nothing.
  void CleanUpNow() {
    m_Disposed.Set(true);
    ShutdownNow();
    for (int retry = 1; retry <= kUnregisterRetries && m_RegisteredWithMMDeviceEnumerator.IsSet(); ++retry) {
      Sleep(kUnregisterRetryMs * retry);
      WithdrawClient();
    }
    if (m_NotifyClient) {
      // Its unregistration never succeeded, so the platform may still call it: it must outlive
      // the service, and the code it runs with it, or a host that unloads the library afterwards
      // would leave the platform calling into code that is gone. It is left to the process, its
      // gate closed (it tells the host nothing and queues no arrival), and the library is kept
      // loaded for it: nothing the library does later could take either back safely.
      (void)m_NotifyClient.release();
      PinLibrary();
      // The registration goes with it: a later shutdown, or the destruction after Dispose, has
      // no client left to unregister.
      m_RegisteredWithMMDeviceEnumerator.Set(false);
    }
    if (m_AudioSupport) {
      m_AudioSupport->Dispose();
      m_AudioSupport.reset();
    }
    m_StopThreadEvent.reset();
  }

  // Withdraws the registration, destroys the client, stops and joins both watchers, then closes
  // the gate and waits for the calls of the host still running: those of a client that could
  // not be unregistered. Until the watchers are joined the gate stays open, so that a change
  // pending at the stop still reaches the host (unless a shutdown asked from inside a callback
  // closed it at once). Nothing here allocates; the waits are without time-out.
  void ShutdownNow() {
    WaitForRegistration();
    WithdrawClient();
    TeardownRegistryNotification();
    m_Gate->CloseAndWait();
  }

  // Unregisters the client and destroys it. Still registered, it stays alive (silent once the
  // shutdown has closed the gate), and a later shutdown or the release tries again.
  void WithdrawClient() {
    if (m_RegisteredWithMMDeviceEnumerator.IsSet() && SUCCEEDED(UnregisterNotificationClient(m_NotifyClient.get())))
      m_RegisteredWithMMDeviceEnumerator.Set(false);
    if (!m_RegisteredWithMMDeviceEnumerator.IsSet()) m_NotifyClient.reset();
  }

  // ---- The registration -----------------------------------------------------------------------

  // The platform keeps the registration after this enumerator is gone; the shutdown withdraws it
  // through a fresh one.
  void Register() {
    if (ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator()) {
      if (SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(m_NotifyClient.get())))
        m_RegisteredWithMMDeviceEnumerator.Set(true);
    }
  }

  // A thread that cannot be started leaves the service unregistered, as a failed registration
  // does. The thread needs no reference to the library: the service, which waits for it before
  // it goes, is alive for as long as it runs.
  void StartRegistration() { m_Registration = Thread::Start(&Impl::sRegistrationThread, this); }

  // Reads the service's client and writes whether it registered; nothing else of the service.
  // Ends once the registration is made or has failed, with its COM undone.
  static DWORD WINAPI sRegistrationThread(LPVOID service) {
    auto* self = static_cast<Impl*>(service);
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      self->Register();
      CoUninitialize();
    }
    return 0;
  }

  // Until then the registration may still be made, and what it writes is not to be read.
  void WaitForRegistration() { m_Registration.JoinPersistently(); }

  // ---- What cannot be done where it is asked --------------------------------------------------

  // From inside one of the service's callbacks a shutdown would wait for that very call, and
  // on the platform's notification thread Core Audio allows neither a wait nor a change of a
  // registration.
  bool MustNotWait() const { return m_Gate->InsideOnThisThread() || InsideNotification(); }

  // Closes the gate, so that nothing reaches the host once this returns, and leaves the rest of
  // `stage` to the finisher: the one running, or one started now. Never waits.
  void Defer(Stage stage, Released released, void* argument) {
    m_Gate->Close();
    if (stage >= kDisposed) m_Disposed.Set(true);
    LockGuard hold(m_FinishLock);
    if (stage > m_Asked) m_Asked = stage;
    if (released) {
      m_Released = released;
      m_ReleasedArgument = argument;
    }
    if (m_Finishing) return;
    // An earlier finisher that has done its work may still be on its way out; its handle is not
    // needed to know that.
    m_Finisher.reset();
    m_FinisherModule = TakeLibraryReference();
    DWORD id = 0;
    m_Finisher.reset(CreateThread(nullptr, 0, &Impl::sFinisherThread, this, 0, &id));
    if (!m_Finisher) return GiveUpLocked();
    m_FinisherId = id;
    m_Finishing = true;
  }

  // No thread can be started to finish: the watchers are told to stop, and end by themselves,
  // and the rest waits for the host's next operation on its own thread. A release has none: the
  // service is left to the process, as a client that cannot be unregistered is, with the library
  // kept loaded for the code that may still run in it, and its function is never called.
  void GiveUpLocked() {
    if (m_FinisherModule) FreeLibrary(m_FinisherModule);
    m_FinisherModule = nullptr;
    if (m_StopThreadEvent) SetEvent(m_StopThreadEvent.get());
    if (m_Asked == kReleased) PinLibrary();
  }

  // The finisher: brings the service to the last stage asked of it, and on to a later one asked
  // meanwhile, until nothing more is asked; after a release the service is gone. Reads and writes
  // what is asked under the service's lock, and ends by dropping its reference to the library, by
  // a call that does not return here.
  static DWORD WINAPI sFinisherThread(LPVOID service) {
    HMODULE module = static_cast<Impl*>(service)->Finish();
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
  }

  // The finisher's work; returns the reference to the library that it holds. The callbacks that
  // asked for it return at once, which the shutdown waits for.
  HMODULE Finish() {
    HMODULE module;
    {
      LockGuard hold(m_FinishLock);
      module = m_FinisherModule;
      m_FinisherModule = nullptr;
    }
    // Its own COM, for the unregistration.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      Stage stage;
      Released released;
      void* argument;
      {
        LockGuard hold(m_FinishLock);
        stage = m_Asked;
        released = m_Released;
        argument = m_ReleasedArgument;
        if (stage <= m_Finished) {
          m_Finishing = false;
          break;
        }
      }
      if (stage == kShutDown) {
        ShutdownNow();
      } else {
        CleanUpNow();
      }
      {
        LockGuard hold(m_FinishLock);
        m_Finished = stage;
      }
      if (stage == kReleased) {
        if (SUCCEEDED(com)) CoUninitialize();
        released(argument);  // destroys this object
        return module;
      }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return module;
  }

  // Until the finisher has done all that was asked of it and ended. The host's operations
  // follow each other, so nothing more is asked meanwhile.
  void WaitForFinisher() {
    HANDLE finisher;
    {
      LockGuard hold(m_FinishLock);
      finisher = m_Finisher.get();
    }
    if (finisher) WaitForSingleObject(finisher, INFINITE);
  }

  // ---- The watchers ---------------------------------------------------------------------------

  // A watcher whose thread the system cannot start leaves the service without it: its field
  // stays empty, so the teardown waits for nothing. No memory for it (std::bad_alloc) is no
  // memory for the service.
  void SetupRegistryNotification() {
    auto watcher = std::make_unique<SpeakerTypeWatcher>(*m_Gate, m_RegPath, m_DriverKey, m_StopThreadEvent.get());
    if (watcher->Started()) m_RegNotifyThread = std::move(watcher);
  }

  void SetupHeadsetDetection() {
    auto watcher = std::make_unique<HeadsetWatcher>(m_RegPath, *m_AudioSupport, m_StopThreadEvent.get());
    if (watcher->Started()) m_HeadsetNotifyThread = std::move(watcher);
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

  // Every call of the host passes it: the client's and the speaker-type watcher's.
  const std::shared_ptr<HostGate> m_Gate;
  // Set and read on the host's thread, the registration's and the finisher's.
  SharedFlag m_RegisteredWithMMDeviceEnumerator;
  std::unique_ptr<NotificationClient, NotificationClientDeleter> m_NotifyClient;
  String m_RegPath;
  String m_DriverKey;
  // The service's query helper: its vendor-id cache, which the headset watcher asks too.
  std::unique_ptr<VendorIdCache> m_AudioSupport;
  // Set by a release asked from inside a callback, while the host's queries read it.
  SharedFlag m_Disposed;
  std::unique_ptr<HeadsetWatcher> m_HeadsetNotifyThread;
  std::unique_ptr<SpeakerTypeWatcher> m_RegNotifyThread;
  UniqueHandle m_StopThreadEvent;
  // The registration made on a thread of its own, while it may still run.
  Thread m_Registration;

  // The finisher, and what is asked of it, under m_FinishLock.
  Lock m_FinishLock;
  Stage m_Asked = kRunning;
  Stage m_Finished = kRunning;
  bool m_Finishing = false;
  Released m_Released = nullptr;
  void* m_ReleasedArgument = nullptr;
  UniqueHandle m_Finisher;
  DWORD m_FinisherId = 0;
  HMODULE m_FinisherModule = nullptr;
};

AudioNotify::AudioNotify(std::shared_ptr<NotificationCallback> callback, const String& registry_path,
                         bool register_for_device_notifications, bool monitor_ep_settings)
    : m_Impl(std::make_unique<Impl>(std::move(callback), registry_path, register_for_device_notifications,
                                    monitor_ep_settings)) {}

AudioNotify::~AudioNotify() = default;

const String& AudioNotify::RegistryPath() const { return m_Impl->RegistryPath(); }

void AudioNotify::ShutdownNotifications() noexcept { m_Impl->ShutdownNotifications(); }

void AudioNotify::Dispose() noexcept { m_Impl->Dispose(); }

void AudioNotify::Release(Released released, void* argument) noexcept { m_Impl->Release(released, argument); }

FormFactor AudioNotify::GetEndpointFormFactor(const String& apo_reg_path) {
  return NeutralOnThrow(kFF_NumFormFactors, [&] {
    // After the release there is no helper to ask with.
    VendorIdCache* support = m_Impl->Support();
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
