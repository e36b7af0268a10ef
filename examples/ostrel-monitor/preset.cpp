#include "preset.h"

#include <vector>

#include "registry.h"

namespace ostrel_monitor {
namespace {

using ostrel_testing::names::FxProperties;
using ostrel_testing::names::kApoClassId;
using ostrel_testing::names::kApoServerKey;
using ostrel_testing::names::kMarkerValue;
using ostrel_testing::names::kStreamEffectValue;

// The library walks the device properties with buffers of 256 characters for the name and the
// data; a value that does not fit ends its walk, and so it ends this one.
constexpr DWORD kWalkChars = 256;
constexpr size_t kSsidChars = 8;
// A marker that is a string fits 31 characters and its null.
constexpr DWORD kMarkerBytes = 32 * sizeof(WCHAR);

// A character of the SSID that the library takes into the file's name: none that names another
// folder, drive, stream or file, and none that a file name cannot hold; with one, there is no SSID.
bool StandsInAFileName(WCHAR c) {
  if (c < 0x20) return false;
  for (const WCHAR* unusable = TEXT("\\/:.<>\"|?*"); *unusable; ++unusable)
    if (c == *unusable) return false;
  return true;
}

String UpperText(const String& text) {
  String upper = text;
  for (WCHAR& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
  return upper;
}

std::optional<String> Ssid(HKEY properties) {
  WCHAR name[kWalkChars];
  WCHAR data[kWalkChars];
  for (DWORD index = 0;; ++index) {
    DWORD name_chars = kWalkChars;
    DWORD bytes = sizeof(data);
    DWORD type = REG_NONE;
    if (RegEnumValueW(properties, index, name, &name_chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
        ERROR_SUCCESS)
      return std::nullopt;
    if (type != REG_SZ) continue;
    String text;
    for (DWORD i = 0; i < bytes / sizeof(WCHAR) && data[i] != 0; ++i) text.push_back(data[i]);
    text = UpperText(text);
    const size_t at = text.find(TEXT("SUBSYS_"));
    if (at == String::npos) continue;
    const String ssid = text.substr(at + 7, kSsidChars);
    if (ssid.size() < kSsidChars) return std::nullopt;
    for (WCHAR c : ssid)
      if (!StandsInAFileName(c)) return std::nullopt;
    return ssid;
  }
}

String CommonAppData() {
  WCHAR folder[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return String();
  folder[MAX_PATH] = 0;
  return folder;
}

bool IsWindows61() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 1;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                            mask) != FALSE;
}

// A path that a Win32 function writes into a buffer: its length on success, the size it needs
// when the buffer is too small, 0 on failure.
template <typename Fill>
String Filled(Fill fill) {
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD written = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (written == 0) return String();
    if (written < buffer.size()) return String(buffer.data(), written);
    buffer.assign(written + 1, 0);
  }
  return String();
}

// The APO server's file as a 32-bit process under WOW64 must name it to reach the 64-bit file:
// its "System32" is the 32-bit system folder, and "Sysnative" the real one.
String ServerFile(const String& registered) {
  const String full =
      Filled([&](WCHAR* buffer, DWORD size) { return GetFullPathNameW(registered.c_str(), size, buffer, nullptr); });
  BOOL wow64 = FALSE;
  if (full.empty() || !IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return full;
  const String system = Filled([](WCHAR* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  const String windows = Filled([](WCHAR* buffer, DWORD size) { return GetSystemWindowsDirectoryW(buffer, size); });
  if (system.empty() || windows.empty() || full.size() <= system.size() || full[system.size()] != '\\' ||
      !SameName(full.substr(0, system.size()), system))
    return full;
  return windows + TEXT("\\Sysnative") + full.substr(system.size());
}

// Whether the registered APO server is of product version 3.0 (any build and revision).
bool IsApo30Installed() {
  const Key registration = OpenKey(HKEY_CLASSES_ROOT, kApoServerKey + TEXT("\\InprocServer32"), KEY_READ);
  if (!registration) return false;
  String server;
  DWORD type = REG_NONE;
  if (!ReadString(registration.get(), nullptr, &server, &type) || server.empty()) return false;
  if (type == REG_EXPAND_SZ) {
    const String expanded = Filled([&](WCHAR* buffer, DWORD size) {
      const DWORD needed = ExpandEnvironmentStringsW(server.c_str(), buffer, size);
      // Its count includes the null.
      return needed == 0 ? 0 : needed <= size ? needed - 1 : needed;
    });
    if (!expanded.empty()) server = expanded;
  }
  const String file = ServerFile(server);
  if (file.empty()) return false;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<BYTE> block(size);
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()) || !VerQueryValueW(block.data(), TEXT("\\"), &fixed, &length) ||
      !fixed || length < sizeof(VS_FIXEDFILEINFO))
    return false;
  const DWORD version = static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwProductVersionMS;
  return HIWORD(version) == 3 && LOWORD(version) == 0;
}

// Whether the endpoint's stream effect is the APO's own class.
bool IsApoOnStreamEffect(HKEY fx) {
  String effect;
  DWORD type = REG_NONE;
  return ReadString(fx, kStreamEffectValue.c_str(), &effect, &type) && type == REG_SZ && SameName(effect, kApoClassId);
}

bool MarkerAllows(HKEY properties) {
  WCHAR text[kMarkerBytes / sizeof(WCHAR)];
  DWORD bytes = sizeof(text);
  DWORD type = REG_NONE;
  const LSTATUS status =
      RegQueryValueExW(properties, kMarkerValue.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
      (bytes == 0 || (bytes % sizeof(WCHAR) == 0 && bytes <= sizeof(text) && text[bytes / sizeof(WCHAR) - 1] == 0)))
    return true;
  return status == ERROR_SUCCESS && type == REG_DWORD && bytes <= 4;
}

}  // namespace

PresetReading ReadPreset(const String& guid) {
  PresetReading reading;
  const Key properties = OpenKey(HKEY_LOCAL_MACHINE, Properties(guid));
  if (!properties) return reading;
  reading.ssid = Ssid(properties.get());
  String written;
  if (ReadString(properties.get(), kPresetPathValue.c_str(), &written)) reading.written = written;
  reading.marker_allows = MarkerAllows(properties.get());
  if (!reading.ssid) return reading;
  reading.path = CommonAppData() + TEXT("\\Zelvar Labs\\APO\\presets_") + *reading.ssid;
  const Key fx = OpenKey(HKEY_LOCAL_MACHINE, FxProperties(guid));
  if (fx && !IsWindows61() && !IsApoOnStreamEffect(fx.get()) && !IsApo30Installed()) reading.path += TEXT("_81");
  reading.path += TEXT(".xml");
  const DWORD attributes = GetFileAttributesW(reading.path.c_str());
  reading.file_exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  return reading;
}

}  // namespace ostrel_monitor
