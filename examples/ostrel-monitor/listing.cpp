#include "listing.h"

#include <algorithm>

#include "common/owners.h"
#include "host.h"
#include "ostrel/Ostrel.h"
#include "printer.h"
#include "registry.h"

namespace ostrel_monitor {
namespace {

using ostrel_testing::names::CaptureProperties;
using ostrel_testing::names::FxProperties;
using ostrel_testing::names::kHardwareIdValue;
using ostrel_testing::names::kHeadphoneMode;
using ostrel_testing::names::kInternalMode;
using ostrel_testing::names::kRedirectHeadphone;

constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr PROPERTYKEY kDeviceDescription = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};
constexpr PROPERTYKEY kFormFactor = ostrel_testing::names::kFormFactorKey;

std::optional<String> TextProperty(IPropertyStore* store, const PROPERTYKEY& key) {
  Ostrel::UniquePropVariant value;
  if (FAILED(store->GetValue(key, value.get())) || (*value).vt != VT_LPWSTR || !(*value).pwszVal) return std::nullopt;
  return String((*value).pwszVal);
}

std::optional<DWORD> NumberProperty(IPropertyStore* store, const PROPERTYKEY& key) {
  Ostrel::UniquePropVariant value;
  if (FAILED(store->GetValue(key, value.get())) || (*value).vt != VT_UI4) return std::nullopt;
  return static_cast<DWORD>((*value).ulVal);
}

// A driver flag as the library reads it: at most four bytes, little-endian, whatever its type.
std::optional<DWORD> DriverFlag(HKEY fx, const String& name) {
  BYTE data[4] = {};
  DWORD bytes = sizeof(data);
  if (RegQueryValueExW(fx, name.c_str(), nullptr, nullptr, data, &bytes) != ERROR_SUCCESS) return std::nullopt;
  DWORD value = 0;
  for (DWORD i = 0; i < bytes; ++i) value |= static_cast<DWORD>(data[i]) << (8 * i);
  return value;
}

// The driver flags' reading: a headphone flag of 1 says headphones, the internal-speaker flag
// decides between the two kinds of speakers, and 3 is no decision.
std::optional<int> DriverReading(const String& guid) {
  const Key fx = OpenKey(HKEY_LOCAL_MACHINE, FxProperties(guid));
  if (!fx) return std::nullopt;
  for (const String* flag : {&kHeadphoneMode, &kRedirectHeadphone})
    if (DriverFlag(fx.get(), *flag) == std::optional<DWORD>(1)) return Ostrel::kFF_Headphones;
  if (const std::optional<DWORD> internal = DriverFlag(fx.get(), kInternalMode))
    return *internal == 1 ? Ostrel::kFF_InternalSpeakers : Ostrel::kFF_ExternalSpeakers;
  return Ostrel::kFF_NumFormFactors;
}

std::optional<String> DefaultId(IMMDeviceEnumerator* enumerator, EDataFlow flow, int role) {
  Ostrel::ComPtr<IMMDevice> device;
  if (!Ostrel::Filled(enumerator->GetDefaultAudioEndpoint(flow, static_cast<ERole>(role), device.put()), device))
    return std::nullopt;
  Ostrel::UniqueCoTaskMemString id;
  if (!Ostrel::Filled(device->GetId(id.put()), id)) return std::nullopt;
  return String(id.get());
}

std::string Shown(const std::optional<String>& text) { return text ? Narrow(*text) : std::string("-"); }

std::string Roles(const std::vector<int>& roles) {
  if (roles.empty()) return "-";
  if (roles.size() == 3) return "all";
  std::string text;
  for (int role : roles) text += (text.empty() ? "" : ",") + std::string(RoleWord(role));
  return text;
}

std::string DeviceFormFactor(const ListedEndpoint& endpoint) {
  if (!endpoint.device_form_factor) return "none";
  return DeviceFormFactorName(*endpoint.device_form_factor) + " (" + std::to_string(*endpoint.device_form_factor) + ")";
}

std::string DriverWords(const ListedEndpoint& endpoint) {
  if (!endpoint.driver_reading) return "no FxProperties key";
  if (*endpoint.driver_reading == Ostrel::kFF_NumFormFactors) return "no decision";
  return FormFactorWord(*endpoint.driver_reading);
}

std::string PresetWords(const PresetReading& preset) {
  if (!preset.ssid) return "none: no device property names a SUBSYS_ id";
  if (!preset.undecided.empty()) return "none: " + Narrow(preset.undecided);
  std::string text = Narrow(preset.path) + " (file " + (preset.file_exists ? "present" : "missing") + ", marker " +
                     (preset.marker_allows ? "allows the write" : "missing or not accepted") + ", ";
  if (!preset.written) text += "not written)";
  else if (*preset.written == preset.path) text += "written)";
  else text += "the endpoint holds \"" + Narrow(*preset.written) + "\" instead)";
  return text;
}

std::string Padded(const std::string& text, size_t width) {
  // Columns count characters, not bytes of UTF-8.
  size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  return text + std::string(width > shown ? width - shown : 0, ' ');
}

std::string JsonOr(const std::optional<String>& text) { return text ? JsonText(Narrow(*text)) : "null"; }

}  // namespace

const char* StateWord(DWORD state) {
  switch (state) {
    case DEVICE_STATE_ACTIVE: return "active";
    case DEVICE_STATE_DISABLED: return "disabled";
    case DEVICE_STATE_NOTPRESENT: return "notpresent";
    case DEVICE_STATE_UNPLUGGED: return "unplugged";
    default: return "unknown";
  }
}

const char* FormFactorWord(int form_factor) {
  switch (form_factor) {
    case Ostrel::kFF_InternalSpeakers: return "kFF_InternalSpeakers";
    case Ostrel::kFF_ExternalSpeakers: return "kFF_ExternalSpeakers";
    case Ostrel::kFF_Headphones: return "kFF_Headphones";
    default: return "kFF_NumFormFactors";
  }
}

std::string DeviceFormFactorName(DWORD number) {
  static const char* const kNames[] = {"RemoteNetworkDevice", "Speakers", "LineLevel", "Headphones",
                                       "Microphone", "Headset", "Handset", "UnknownDigitalPassthrough",
                                       "SPDIF", "DigitalAudioDisplayDevice", "UnknownFormFactor"};
  return number < sizeof(kNames) / sizeof(kNames[0]) ? kNames[number] : "unknown";
}

const char* RoleWord(int role) {
  switch (role) {
    case eConsole: return "console";
    case eMultimedia: return "multimedia";
    case eCommunications: return "communications";
    default: return "all";
  }
}

std::vector<ListedEndpoint> ListEndpoints() {
  std::vector<ListedEndpoint> listed;
  const Ostrel::ComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return listed;
  Ostrel::AudioSupport support;
  for (EDataFlow flow : {eRender, eCapture}) {
    Ostrel::ComPtr<IMMDeviceCollection> devices;
    UINT count = 0;
    if (!Ostrel::Filled(enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, devices.put()), devices) ||
        FAILED(devices->GetCount(&count)))
      continue;
    std::optional<String> defaults[3];
    for (int role = eConsole; role <= eCommunications; ++role) defaults[role] = DefaultId(enumerator.get(), flow, role);
    for (UINT i = 0; i < count; ++i) {
      Ostrel::ComPtr<IMMDevice> device;
      Ostrel::UniqueCoTaskMemString id;
      if (!Ostrel::Filled(devices->Item(i, device.put()), device) || !Ostrel::Filled(device->GetId(id.put()), id))
        continue;
      ListedEndpoint endpoint;
      endpoint.flow = flow;
      endpoint.id = id.get();
      const size_t brace = endpoint.id.rfind('{');
      endpoint.guid = brace == String::npos ? endpoint.id : endpoint.id.substr(brace);
      if (FAILED(device->GetState(&endpoint.state))) endpoint.state = 0;
      Ostrel::ComPtr<IPropertyStore> store;
      if (Ostrel::Filled(device->OpenPropertyStore(STGM_READ, store.put()), store)) {
        endpoint.name = TextProperty(store.get(), kFriendlyName);
        if (!endpoint.name) endpoint.name = TextProperty(store.get(), kDeviceDescription);
        endpoint.device_form_factor = NumberProperty(store.get(), kFormFactor);
      }
      String hardware_id;
      if (ReadString(HKEY_LOCAL_MACHINE, flow == eRender ? Properties(endpoint.guid) : CaptureProperties(endpoint.guid),
                     kHardwareIdValue.c_str(), &hardware_id))
        endpoint.hardware_id = hardware_id;
      for (int role = eConsole; role <= eCommunications; ++role)
        if (defaults[role] && SameName(*defaults[role], endpoint.id)) endpoint.default_roles.push_back(role);
      if (flow == eRender) {
        endpoint.driver_reading = DriverReading(endpoint.guid);
        endpoint.library_answer = support.GetEndpointFormFactor(endpoint.id);
        endpoint.apo_path = ApoSettingsPath(endpoint.guid);
        endpoint.apo_key_exists = static_cast<bool>(OpenKey(HKEY_LOCAL_MACHINE, endpoint.apo_path));
        endpoint.preset = ReadPreset(endpoint.guid);
      }
      listed.push_back(std::move(endpoint));
    }
  }
  support.Dispose();
  return listed;
}

std::string ListingText(const std::vector<ListedEndpoint>& endpoints) {
  size_t render = 0;
  for (const ListedEndpoint& endpoint : endpoints) render += endpoint.flow == eRender;
  std::string text = std::to_string(render) + " render and " + std::to_string(endpoints.size() - render) +
                     " capture endpoints\n";
  if (endpoints.empty()) return text;
  struct Row {
    std::string cells[6];
  };
  std::vector<Row> rows = {{{"flow", "state", "default", "form factor", "name", "endpoint"}}};
  for (const ListedEndpoint& endpoint : endpoints) {
    const bool is_render = endpoint.flow == eRender;
    rows.push_back({{is_render ? "render" : "capture", StateWord(endpoint.state), Roles(endpoint.default_roles),
                     is_render ? FormFactorWord(endpoint.library_answer)
                               : endpoint.device_form_factor ? DeviceFormFactorName(*endpoint.device_form_factor) : "-",
                     Shown(endpoint.name), Narrow(endpoint.guid)}});
  }
  size_t widths[6] = {};
  for (const Row& row : rows)
    for (size_t c = 0; c < 6; ++c) widths[c] = std::max(widths[c], Padded(row.cells[c], 0).size());
  text += "\n";
  for (const Row& row : rows) {
    std::string line;
    for (size_t c = 0; c < 6; ++c) line += c + 1 < 6 ? Padded(row.cells[c], widths[c] + 2) : row.cells[c];
    text += line + "\n";
  }
  for (const ListedEndpoint& endpoint : endpoints) {
    text += "\n" + std::string(endpoint.flow == eRender ? "render " : "capture ") + Narrow(endpoint.guid) + " (" +
            Shown(endpoint.name) + ")\n";
    text += "  id:            " + Narrow(endpoint.id) + "\n";
    text += "  state:         " + std::string(StateWord(endpoint.state)) + "\n";
    std::string roles;
    for (int role : endpoint.default_roles) roles += (roles.empty() ? "" : ", ") + std::string(RoleWord(role));
    text += "  default for:   " + (roles.empty() ? std::string("no role") : roles) + "\n";
    text += "  hardware id:   " + Shown(endpoint.hardware_id) + "\n";
    text += "  form factor:   the device says " + DeviceFormFactor(endpoint);
    if (endpoint.flow == eCapture) {
      text += "\n  (the library reads render endpoints only)\n";
      continue;
    }
    text += "; the driver flags say " + DriverWords(endpoint) + "; the library answers " +
            FormFactorWord(endpoint.library_answer) + "\n";
    text += "  APO settings:  " + Narrow(endpoint.apo_path) + (endpoint.apo_key_exists ? " (the key exists)" : " (no such key)") + "\n";
    text += "  preset:        " + PresetWords(endpoint.preset) + "\n";
  }
  return text;
}

std::string ListingJson(const std::vector<ListedEndpoint>& endpoints) {
  std::string json;
  for (const ListedEndpoint& endpoint : endpoints) {
    const bool is_render = endpoint.flow == eRender;
    json += "{\"flow\":" + JsonText(is_render ? "render" : "capture");
    json += ",\"id\":" + JsonText(Narrow(endpoint.id)) + ",\"guid\":" + JsonText(Narrow(endpoint.guid));
    json += ",\"state\":" + JsonText(StateWord(endpoint.state)) + ",\"name\":" + JsonOr(endpoint.name);
    json += ",\"hardware_id\":" + JsonOr(endpoint.hardware_id);
    json += ",\"default_for\":[";
    for (size_t i = 0; i < endpoint.default_roles.size(); ++i)
      json += (i ? "," : "") + JsonText(RoleWord(endpoint.default_roles[i]));
    json += "]";
    json += ",\"device_form_factor\":" +
            (endpoint.device_form_factor ? std::to_string(*endpoint.device_form_factor) : std::string("null"));
    json += ",\"device_form_factor_name\":" +
            (endpoint.device_form_factor ? JsonText(DeviceFormFactorName(*endpoint.device_form_factor)) : std::string("null"));
    if (is_render) {
      json += ",\"driver_form_factor\":" +
              (endpoint.driver_reading ? JsonText(FormFactorWord(*endpoint.driver_reading)) : std::string("null"));
      json += ",\"library_form_factor\":" + JsonText(FormFactorWord(endpoint.library_answer));
      json += ",\"apo_settings_path\":" + JsonText(Narrow(endpoint.apo_path));
      json += std::string(",\"apo_key_exists\":") + (endpoint.apo_key_exists ? "true" : "false");
      const PresetReading& preset = endpoint.preset;
      const bool named = preset.ssid && preset.undecided.empty();
      json += ",\"preset_path\":" + (named ? JsonText(Narrow(preset.path)) : std::string("null"));
      if (!preset.undecided.empty()) json += ",\"preset_undecided\":" + JsonText(Narrow(preset.undecided));
      json += std::string(",\"preset_file_exists\":") + (preset.file_exists ? "true" : "false");
      json += std::string(",\"preset_marker_allows\":") + (preset.marker_allows ? "true" : "false");
      json += ",\"preset_value\":" + JsonOr(preset.written);
      json += std::string(",\"preset_written\":") + (named && preset.written == preset.path ? "true" : "false");
    }
    json += "}\n";
  }
  return json;
}

}  // namespace ostrel_monitor
