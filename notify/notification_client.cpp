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

NotificationClient::NotificationClient(std::shared_ptr<detail::NotificationCallback> callback)
    : m_Callback(std::move(callback)) {}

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

void NotificationClient::Silence() {
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Silenced = true;
  m_CallEnded.wait(lock, [&] { return m_CallsInProgress == 0; });
}

bool NotificationClient::BeginCall() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Silenced) return false;
  ++m_CallsInProgress;
  return true;
}

void NotificationClient::EndCall() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (--m_CallsInProgress == 0) m_CallEnded.notify_all();
}

// A notification on its way to the host, counted from BeginCall to the end of its scope.
class NotificationClient::Call {
 public:
  explicit Call(NotificationClient& client) : m_Client(client), m_Counted(client.BeginCall()) {}
  ~Call() {
    if (m_Counted) m_Client.EndCall();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // False for a silenced client: the host is not to be told.
  explicit operator bool() const { return m_Counted; }

 private:
  NotificationClient& m_Client;
  const bool m_Counted;
};

// Nothing thrown by the client's own work reaches the platform: a text it cannot copy (no
// memory) drops the notification. The host's own calls are outside that rule.
HRESULT NotificationClient::OnDeviceAdded(LPCWSTR device_id) {
  Call call(*this);
  if (!call) return S_OK;
  std::optional<String> id = CopyId(device_id);
  if (!id) return S_OK;
  // The provisioning waits out its delay in the library's queue, so the platform's notification
  // thread is never held up by it.
  QueueArrival(*id);
  m_Callback->DeviceAdded(*id);
  return S_OK;
}

HRESULT NotificationClient::OnDeviceRemoved(LPCWSTR) {
  ResumeArrivals();
  return S_OK;
}

HRESULT NotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR device_id) {
  ResumeArrivals();
  Call call(*this);
  if (!call) return S_OK;
  // No device left for that role reaches the host as empty text.
  std::optional<String> id = CopyId(device_id);
  if (id) m_Callback->DefaultDeviceChanged(*id);
  return S_OK;
}

HRESULT NotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
  ResumeArrivals();
  return S_OK;
}

}  // namespace Ostrel
