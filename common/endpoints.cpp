#include "common/endpoints.h"

#include "common/text.h"
#include "platform/sync.h"

namespace Ostrel {

String EndpointGuidFromBrace(const String& device_id) { return TailFrom(device_id, TEXT('{')); }

String EndpointGuidAfterDot(const String& device_id) { return TailAfter(device_id, TEXT('.')); }

String RenderKey(const String& endpoint_guid) { return SubkeyPath(kRenderListKey, endpoint_guid); }

String PropertiesKey(const String& endpoint_guid) { return RenderKey(endpoint_guid) + kPropertiesSubkey; }

String FxPropertiesKey(const String& endpoint_guid) { return RenderKey(endpoint_guid) + kFxPropertiesSubkey; }

ComPtr<IMMDeviceEnumerator> CreateDeviceEnumerator(DWORD class_context, HRESULT* result) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  const HRESULT created = CoCreateInstance(kCLSID_MMDeviceEnumerator, nullptr, class_context,
                                           kIID_IMMDeviceEnumerator, enumerator.put_void());
  Filled(created, enumerator);
  if (result) *result = created;
  return enumerator;
}

namespace {

struct Unregistration {
  IMMNotificationClient* client;
  HRESULT result = E_FAIL;
};

// `created` receives what the enumerator's creation answered, when given.
HRESULT UnregisterHere(IMMNotificationClient* client, HRESULT* created = nullptr) {
  ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator(CLSCTX_ALL, created);
  return enumerator ? enumerator->UnregisterEndpointNotificationCallback(client) : E_FAIL;
}

// The body of the short-lived thread: reads the job it is given and nothing else, and ends once
// the enumerator it made is released and COM is uninitialised again.
DWORD WINAPI sUnregistrationThread(LPVOID parameter) {
  auto* job = static_cast<Unregistration*>(parameter);
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    job->result = UnregisterHere(job->client);
    CoUninitialize();
  }
  return 0;
}

}  // namespace

HRESULT UnregisterNotificationClient(IMMNotificationClient* client) {
  HRESULT created = S_OK;
  const HRESULT result = UnregisterHere(client, &created);
  if (created != CO_E_NOTINITIALIZED) return result;
  Unregistration job{client};
  Thread thread = Thread::Start(sUnregistrationThread, &job);
  if (!thread) return E_FAIL;
  // The job lives on this stack: it must not go while the thread may still use it.
  thread.JoinPersistently();
  return job.result;
}

ComPtr<IMMDevice> DeviceFromId(const String& device_id) {
  ComPtr<IMMDevice> device;
  if (ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator())
    Filled(enumerator->GetDevice(device_id.c_str(), device.put()), device);
  return device;
}

std::optional<String> DefaultRenderEndpointId(ERole role, bool result_counts) {
  ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator();
  if (!enumerator) return std::nullopt;
  ComPtr<IMMDevice> device;
  const HRESULT result = enumerator->GetDefaultAudioEndpoint(eRender, role, device.put());
  if (result_counts ? !Filled(result, device) : !device) return std::nullopt;
  UniqueCoTaskMemString id;
  if (!Filled(device->GetId(id.put()), id)) return std::nullopt;
  return String(id.get());
}

}  // namespace Ostrel
