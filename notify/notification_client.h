// The device notification client that the Core Audio enumerator calls.
#pragma once

#include <memory>

#include "notify/host_gate.h"
#include "platform/win32.h"

namespace Ostrel {

// Not a reference-counted COM object: the notification service that made it owns it, unregisters
// it and then destroys it directly. AddRef and Release return fixed counts and never free, so
// whatever references the platform takes and drops change nothing.
//
// The platform calls it on its own notification thread, possibly on several at once. Its state
// never changes after construction: it forwards default-device changes and arrivals to the host
// through the service's gate, synchronously, each inside the record of the platform's
// notifications (common/host_calls.h); an arrival is first queued for the delayed preset
// registration of the new endpoint (provision/arrivals.h). Once the gate is closed (the service
// has shut down, or the client is kept registered after its unregistration failed) it tells the
// host nothing and queues nothing.
class NotificationClient final : public IMMNotificationClient {
 public:
  explicit NotificationClient(std::shared_ptr<HostGate> host);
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

 private:
  const std::shared_ptr<HostGate> m_Host;
};

}  // namespace Ostrel
