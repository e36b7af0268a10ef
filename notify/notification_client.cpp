#include "notify/notification_client.h"

#include <optional>

#include "common/names.h"
#include "common/no_throw.h"
#include "provision/arrivals.h"

namespace Ostrel {
namespace {

// The platform's id in the host's text type, empty text for none; nothing when it cannot be
// copied.
std::optional<String> CopyId(LPCWSTR device_id) {
  return NeutralOnThrow(std::optional<String>(), [&] {
    return std::optional<String>(device_id ? String(device_id) : String());
  });
}

}  // namespace

NotificationClient::NotificationClient(std::shared_ptr<HostGate> host) : m_Host(std::move(host)) {}

HRESULT NotificationClient::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualGUID(iid, kIID_IUnknown))
    *ppv = static_cast<IUnknown*>(this);
  else if (IsEqualGUID(iid, kIID_IMMNotificationClient))
    *ppv = static_cast<IMMNotificationClient*>(this);
  if (!*ppv) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG NotificationClient::AddRef() { return 2; }

ULONG NotificationClient::Release() { return 1; }

// The notifications the host does not hear of still give an arrival that is waiting for a thread
// (the process was at its thread limit when it came) another chance to get one.
HRESULT NotificationClient::OnDeviceStateChanged(LPCWSTR, DWORD) {
  ResumeArrivals();
  return S_OK;
}

// Nothing thrown by the client's own work reaches the platform: a text it cannot copy (no
// memory) drops the notification. The host's own calls are outside that rule.
HRESULT NotificationClient::OnDeviceAdded(LPCWSTR device_id) {
  HostCallScope notification;
  if (m_Host->Closed()) return S_OK;
  std::optional<String> id = CopyId(device_id);
  if (!id) return S_OK;
  // The provisioning waits out its delay in the library's queue, so the platform's notification
  // thread is never held up by it.
  QueueArrival(*id);
  m_Host->DeviceAdded(*id);
  return S_OK;
}

HRESULT NotificationClient::OnDeviceRemoved(LPCWSTR) {
  ResumeArrivals();
  return S_OK;
}

HRESULT NotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR device_id) {
  ResumeArrivals();
  HostCallScope notification;
  if (m_Host->Closed()) return S_OK;
  // No device left for that role reaches the host as empty text.
  std::optional<String> id = CopyId(device_id);
  if (id) m_Host->DefaultDeviceChanged(*id);
  return S_OK;
}

HRESULT NotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
  ResumeArrivals();
  return S_OK;
}

}  // namespace Ostrel
