#include "provision/preset_registration.h"

#include "common/endpoints.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/trace.h"
#include "provision/preset_location.h"

namespace Ostrel {
namespace {

// The marker value, when a string, fits 31 characters and its null.
constexpr DWORD kMarkerChars = 32;

bool FileExists(const String& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the marker value allows the write: a null-terminated string of at most 31 characters
// (or empty), or a REG_DWORD of at most four bytes, whatever its number.
bool MarkerAllowsWrite(HKEY properties) {
  WCHAR text[kMarkerChars];
  DWORD bytes = sizeof(text);
  DWORD type = REG_NONE;
  const LSTATUS status = RegQueryValueExW(properties, kPresetMarkerValue, nullptr, &type,
                                          reinterpret_cast<BYTE*>(text), &bytes);
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    if (bytes == 0) return true;
    if (bytes % sizeof(WCHAR) == 0 && bytes <= sizeof(text) && text[bytes / sizeof(WCHAR) - 1] == 0)
      return true;
  }
  // Otherwise a REG_DWORD allows the write, asked as a read into four bytes would ask it: the
  // value exists, fits four bytes and is of that type. The read above has said all three, so the
  // registry is not asked a second time.
  return status == ERROR_SUCCESS && type == REG_DWORD && bytes <= 4;
}

// Says why the endpoint's preset path is not written: a check that decides the file could not be
// made, or no path could be given.
void LeaveAsItIs(const String& endpoint, const String& why) {
  Trace(TEXT("Preset path left as it is for "), endpoint + TEXT(": ") + why);
}

}  // namespace

void InitRegistry(const String& device_id) {
  Trace(TEXT("InitRegistry for device "), device_id);
  String endpoint = EndpointGuidFromBrace(device_id);
  if (endpoint.empty()) return;  // not a device id: there is no endpoint to provision

  UniqueKey properties =
      OpenAudioStackKey(HKEY_LOCAL_MACHINE, PropertiesKey(endpoint), KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!properties) return;
  // A check that could not be made leaves the endpoint as it is: either file could be the wrong one.
  Checked<std::optional<String>> ssid = ExtractSSID(properties.get());
  if (!ssid.made()) return LeaveAsItIs(endpoint, ssid.failure);
  if (!ssid.value) return;
  Checked<String> checked = GetPresetFilePath(endpoint, *ssid.value);
  if (!checked.made()) return LeaveAsItIs(endpoint, checked.failure);

  const String& path = checked.value;
  bool exists = FileExists(path);
  Trace(TEXT("Checking preset file path "), path);
  if (!exists || !MarkerAllowsWrite(properties.get())) return;

  LSTATUS status = WriteString(properties.get(), kPresetPathValue, path);
  Trace(TEXT("Set value, error code "), static_cast<DWORD>(status));
}

void ProvisionRenderEndpoints() {
  ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator(CLSCTX_INPROC_SERVER);
  if (!enumerator) return;
  ComPtr<IMMDeviceCollection> devices;
  if (!Filled(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, devices.put()), devices))
    return;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) return;
  for (UINT index = 0; index < count; ++index) {
    ComPtr<IMMDevice> device;
    if (!Filled(devices->Item(index, device.put()), device)) continue;
    UniqueCoTaskMemString id;
    if (!Filled(device->GetId(id.put()), id)) continue;
    InitRegistry(String(id.get()));
  }
}

}  // namespace Ostrel
