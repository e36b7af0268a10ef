// Endpoints in the registry, read and written through the Win32 registry API in the process's
// default view, so that the service sees exactly what a test set up with the same API.
#include "testing/audio/audio_endpoints.h"

#include "common/owners.h"
#include "testing/names.h"
#include "testing/native_view.h"

namespace audio_service {

namespace {

using Ostrel::UniqueKey;

constexpr const WCHAR* kRenderIdPrefix = TEXT("{0.0.0.00000000}.");
constexpr const WCHAR* kCaptureIdPrefix = TEXT("{0.0.1.00000000}.");
constexpr size_t kIdPrefixChars = 17;
constexpr size_t kGuidChars = 38;
// The longest value name the registry allows, with its terminator.
constexpr DWORD kMaxValueNameChars = 16384;
// How often one value is read when its data keep needing more room than the last read said.
constexpr int kReadsPerValue = 4;

int HexDigit(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[*at], advancing *at.
bool ReadHex(const String& text, size_t* at, int digits, uint32_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i, ++*at) {
    if (*at >= text.size()) return false;
    int digit = HexDigit(text[*at]);
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

bool Expect(const String& text, size_t* at, WCHAR c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// Parses a braced GUID at text[0..38).
bool ParseGuidPrefix(const String& text, GUID* guid) {
  size_t at = 0;
  uint32_t part = 0;
  if (!Expect(text, &at, '{') || !ReadHex(text, &at, 8, &part)) return false;
  guid->Data1 = part;
  if (!Expect(text, &at, '-') || !ReadHex(text, &at, 4, &part)) return false;
  guid->Data2 = static_cast<WORD>(part);
  if (!Expect(text, &at, '-') || !ReadHex(text, &at, 4, &part)) return false;
  guid->Data3 = static_cast<WORD>(part);
  if (!Expect(text, &at, '-')) return false;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !Expect(text, &at, '-')) return false;
    if (!ReadHex(text, &at, 2, &part)) return false;
    guid->Data4[i] = static_cast<BYTE>(part);
  }
  return Expect(text, &at, '}');
}

void AppendHex(String* text, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    text->push_back(static_cast<WCHAR>(kDigits[(value >> shift) & 0xF]));
}

bool StartsWith(const String& text, const WCHAR* prefix) {
  return text.compare(0, kIdPrefixChars, prefix) == 0;
}

// The service is a 64-bit program on 64-bit Windows: every key it opens is in the 64-bit view,
// whatever process it is loaded into.
using ostrel_testing::kNativeView;

LSTATUS CreateKey(const String& path, UniqueKey* key) {
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE | KEY_QUERY_VALUE | kNativeView, nullptr, key->put(), nullptr);
}

LSTATUS OpenKey(const String& path, REGSAM access, UniqueKey* key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | kNativeView, key->put());
}

LSTATUS SetDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

String FlowKeyPath(EDataFlow flow) {
  return flow == eCapture ? ostrel_testing::names::kCaptureList : ostrel_testing::names::kRenderList;
}

bool ParseGuid(const String& text, GUID* guid) {
  return text.size() == kGuidChars && ParseGuidPrefix(text, guid);
}

String FormatGuid(const GUID& guid) {
  String text = TEXT("{");
  AppendHex(&text, guid.Data1, 8);
  text.push_back('-');
  AppendHex(&text, guid.Data2, 4);
  text.push_back('-');
  AppendHex(&text, guid.Data3, 4);
  text.push_back('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text.push_back('-');
    AppendHex(&text, guid.Data4[i], 2);
  }
  text.push_back('}');
  return text;
}

bool ParsePropertyKeyName(const String& text, PROPERTYKEY* key) {
  if (text.size() < kGuidChars + 2 || text[kGuidChars] != ',') return false;
  if (!ParseGuidPrefix(text, &key->fmtid)) return false;
  uint64_t pid = 0;
  for (size_t at = kGuidChars + 1; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    pid = pid * 10 + static_cast<uint64_t>(text[at] - '0');
    if (pid > 0xFFFFFFFFu) return false;
  }
  key->pid = static_cast<DWORD>(pid);
  return true;
}

String FormatPropertyKeyName(const PROPERTYKEY& key) {
  String text = FormatGuid(key.fmtid) + TEXT(",");
  std::string digits = std::to_string(key.pid);
  for (char c : digits) text.push_back(static_cast<WCHAR>(c));
  return text;
}

bool SamePropertyKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

bool ParseDeviceId(const String& id, EDataFlow* flow, GUID* guid) {
  if (id.size() != kIdPrefixChars + kGuidChars) return false;
  if (StartsWith(id, kRenderIdPrefix)) {
    *flow = eRender;
  } else if (StartsWith(id, kCaptureIdPrefix)) {
    *flow = eCapture;
  } else {
    return false;
  }
  return ParseGuid(id.substr(kIdPrefixChars), guid);
}

String MakeDeviceId(EDataFlow flow, const String& guid_text) {
  return String(flow == eCapture ? kCaptureIdPrefix : kRenderIdPrefix) + guid_text;
}

LSTATUS ListEndpoints(EDataFlow flow, std::vector<Endpoint>* endpoints) {
  endpoints->clear();
  UniqueKey list;
  LSTATUS status = OpenKey(FlowKeyPath(flow), KEY_ENUMERATE_SUB_KEYS, &list);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD chars = 256;
    status = RegEnumKeyExW(list.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    // A name too long for a GUID is no endpoint.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return status;
    String key_name(name, chars);
    GUID guid;
    if (!ParseGuid(key_name, &guid)) continue;
    endpoints->push_back({flow, key_name, MakeDeviceId(flow, key_name)});
  }
}

std::optional<Endpoint> FindEndpoint(const String& device_id) {
  EDataFlow flow = eRender;
  GUID wanted;
  if (!ParseDeviceId(device_id, &flow, &wanted)) return std::nullopt;
  std::vector<Endpoint> endpoints;
  if (ListEndpoints(flow, &endpoints) != ERROR_SUCCESS) return std::nullopt;
  for (Endpoint& endpoint : endpoints) {
    GUID guid;
    if (ParseGuid(endpoint.key_name, &guid) && IsEqualGUID(guid, wanted)) return endpoint;
  }
  return std::nullopt;
}

DWORD ReadState(const Endpoint& endpoint) {
  UniqueKey key;
  if (OpenKey(endpoint.KeyPath(), KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return DEVICE_STATE_NOTPRESENT;
  DWORD type = REG_NONE;
  DWORD state = 0;
  DWORD bytes = sizeof(state);
  if (RegQueryValueExW(key.get(), TEXT("DeviceState"), nullptr, &type, reinterpret_cast<BYTE*>(&state),
                       &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD || bytes != sizeof(state))
    return DEVICE_STATE_NOTPRESENT;
  return state;
}

bool EndpointExists(const Endpoint& endpoint) {
  UniqueKey key;
  return OpenKey(endpoint.KeyPath(), KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
}

LSTATUS ReadProperties(const Endpoint& endpoint, std::vector<PropertyValue>* values) {
  values->clear();
  if (!EndpointExists(endpoint)) return ERROR_FILE_NOT_FOUND;
  UniqueKey key;
  LSTATUS status = OpenKey(endpoint.KeyPath() + TEXT("\\Properties"), KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  std::vector<WCHAR> name(kMaxValueNameChars);
  std::vector<BYTE> data(256);
  int reads = 0;  // of the value at `index`
  for (DWORD index = 0;;) {
    DWORD name_chars = kMaxValueNameChars;
    DWORD type = REG_NONE;
    DWORD bytes = static_cast<DWORD>(data.size());
    status = RegEnumValueW(key.get(), index, name.data(), &name_chars, nullptr, &type, data.data(), &bytes);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status == ERROR_MORE_DATA) {
      // The data fitted, so the name did not: longer than any name the registry allows. Nothing
      // read again would change that.
      if (bytes <= data.size()) return ERROR_MORE_DATA;
      // The data need more room: the same value is read again with the size it needs now. Data
      // that another writer keeps growing end the read after a few tries.
      if (++reads >= kReadsPerValue) return ERROR_MORE_DATA;
      data.resize(bytes);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    PropertyValue value;
    if (ParsePropertyKeyName(String(name.data(), name_chars), &value.key)) {
      value.type = type;
      value.data.assign(data.begin(), data.begin() + bytes);
      values->push_back(std::move(value));
    }
    ++index;
    reads = 0;
  }
}

LSTATUS WriteEndpoint(EDataFlow flow, const String& guid_text, DWORD state) {
  const String path = FlowKeyPath(flow) + TEXT("\\") + guid_text;
  UniqueKey key;
  LSTATUS status = CreateKey(path, &key);
  if (status == ERROR_SUCCESS) status = SetDword(key.get(), TEXT("DeviceState"), state);
  for (const WCHAR* sub : {TEXT("\\Properties"), TEXT("\\FxProperties")}) {
    UniqueKey subkey;
    if (status == ERROR_SUCCESS) status = CreateKey(path + sub, &subkey);
  }
  return status;
}

LSTATUS WriteState(const Endpoint& endpoint, DWORD state) {
  UniqueKey key;
  LSTATUS status = OpenKey(endpoint.KeyPath(), KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  return SetDword(key.get(), TEXT("DeviceState"), state);
}

LSTATUS WriteDwordProperty(const Endpoint& endpoint, const PROPERTYKEY& key, DWORD value) {
  UniqueKey properties;
  LSTATUS status = CreateKey(endpoint.KeyPath() + TEXT("\\Properties"), &properties);
  if (status != ERROR_SUCCESS) return status;
  return SetDword(properties.get(), FormatPropertyKeyName(key).c_str(), value);
}

LSTATUS DeleteEndpoint(const Endpoint& endpoint) {
  return ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, endpoint.KeyPath(), kNativeView);
}

}  // namespace audio_service
