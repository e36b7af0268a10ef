// The device notification client that the Core Audio enumerator calls.
#pragma once

#include <atomic>
#include <memory>

#include "ostrel/NotificationCallback.h"
#include "platform/win32.h"

namespace Ostrel {

// Not a reference-counted COM object: the notification service that made it owns it, unregisters
// it and then destroys it directly. AddRef and Release return fixed counts and never free, so
// whatever references the platform takes and drops change nothing.
//
// The platform calls it on its own notification thread, possibly on several at once; its state
// does not change after construction except for Silence(), so no lock is needed. It forwards
// default-device changes and arrivals to the host synchronously; an arrival first starts the
// delayed preset registration of the new endpoint when `init_registry` is set.
class NotificationClient final : public IMMNotificationClient {
 public:
  NotificationClient(std::shared_ptr<NotificationCallback> callback, bool init_registry);
  ~NotificationClient();
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device_id, DWORD state) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device_id) override;
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device_id) override;
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR device_id) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR device_id, const PROPERTYKEY key) override;

  // For a client that the platform may still call after its service has shut down (its
  // unregistration could not be made): it stays alive but tells the host nothing more.
  void Silence() { m_Silenced.store(true); }

 private:
  std::shared_ptr<NotificationCallback> m_Callback;
  const bool m_InitRegistry;
  std::atomic<bool> m_Silenced{false};
};

}  // namespace Ostrel
