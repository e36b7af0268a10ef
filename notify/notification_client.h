// The device notification client that the Core Audio enumerator calls.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "notify/notification_callback.h"
#include "platform/win32.h"

namespace Ostrel {

// Not a reference-counted COM object: the notification service that made it owns it, unregisters
// it and then destroys it directly. AddRef and Release return fixed counts and never free, so
// whatever references the platform takes and drops change nothing.
//
// The platform calls it on its own notification thread, possibly on several at once. Its state
// does not change after construction except for Silence(), whose flag and count of calls in
// progress a lock guards (never held while the host is called). It forwards default-device
// changes and arrivals to the host synchronously; an arrival is first queued for the delayed
// preset registration of the new endpoint (provision/arrivals.h).
class NotificationClient final : public IMMNotificationClient {
 public:
  explicit NotificationClient(std::shared_ptr<detail::NotificationCallback> callback);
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
  // unregistration could not be made): it stays alive but tells the host nothing more. Returns
  // once no call of the host that a notification began is still running, so that the shutdown
  // keeps its promise that no callback comes after it. Never called from inside such a call
  // (the host does not shut the service down from inside a callback), which would wait for
  // itself.
  void Silence();

 private:
  class Call;
  // Counts a notification that is to reach the host, unless the client is silenced: false then.
  bool BeginCall();
  void EndCall();

  std::shared_ptr<detail::NotificationCallback> m_Callback;
  std::mutex m_Lock;
  std::condition_variable m_CallEnded;
  bool m_Silenced = false;
  int m_CallsInProgress = 0;
};

}  // namespace Ostrel
