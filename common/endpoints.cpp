#include "common/endpoints.h"

#include "common/text.h"

namespace Ostrel {

String EndpointGuidFromBrace(const String& device_id) { return TailFrom(device_id, TEXT('{')); }

String EndpointGuidAfterDot(const String& device_id) { return TailAfter(device_id, TEXT('.')); }

String RenderKey(const String& endpoint_guid) { return kRenderListPrefix + endpoint_guid; }

String PropertiesKey(const String& endpoint_guid) { return RenderKey(endpoint_guid) + kPropertiesSubkey; }

String FxPropertiesKey(const String& endpoint_guid) { return RenderKey(endpoint_guid) + kFxPropertiesSubkey; }

ComPtr<IMMDeviceEnumerator> CreateDeviceEnumerator(DWORD class_context) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  Filled(CoCreateInstance(kCLSID_MMDeviceEnumerator, nullptr, class_context, kIID_IMMDeviceEnumerator,
                          enumerator.put_void()),
         enumerator);
  return enumerator;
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
