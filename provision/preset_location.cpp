#include "provision/preset_location.h"

#include <algorithm>
#include <vector>

#include "common/endpoints.h"
#include "common/names.h"
#include "common/registry.h"
#include "common/text.h"

namespace Ostrel {
namespace {

constexpr DWORD kWalkBufferChars = 256;
constexpr size_t kSsidChars = 8;

String CommonAppDataFolder() {
  WCHAR folder[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    return String();
  folder[MAX_PATH] = 0;
  return String(folder);
}

// Environment variables expanded; the text unchanged when expansion fails.
String ExpandEnvironment(const String& text) {
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  for (int attempt = 0; attempt < 4 && needed != 0; ++attempt) {
    std::vector<WCHAR> expanded(needed);
    DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
    if (written == 0) break;
    if (written <= needed) return String(expanded.data());
    needed = written;
  }
  return text;
}

// A path text of a Win32 function that fills a buffer: its length without the null on success,
// the size it needs with the null when the buffer is too small, 0 on failure. The text grows
// between calls at most a few times.
template <typename Fill>
String FilledPath(Fill fill) {
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD written = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (written == 0) return String();
    if (written < buffer.size()) return String(buffer.data(), written);
    buffer.assign(written + 1, 0);
  }
  return String();
}

// The server file as this process must name it to read the installed component's own file:
// - a relative path or a bare name is taken from the current directory, never looked for on the
//   DLL search path, which the version functions would otherwise search;
// - a 32-bit process on 64-bit Windows sees its "System32" redirected to the 32-bit system folder,
//   where a 32-bit namesake of the 64-bit component may lie; "Sysnative" reaches the real one.
// Empty text when no full path can be made.
String ServerFilePath(const String& registered) {
  String full = FilledPath([&](WCHAR* buffer, DWORD size) {
    return GetFullPathNameW(registered.c_str(), size, buffer, nullptr);
  });
  BOOL wow64 = FALSE;
  if (full.empty() || !IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return full;
  String system = FilledPath([](WCHAR* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
  String windows =
      FilledPath([](WCHAR* buffer, DWORD size) { return GetSystemWindowsDirectoryW(buffer, size); });
  if (system.empty() || windows.empty() || full.size() <= system.size() ||
      full[system.size()] != TEXT('\\') ||
      ToUpperInvariant(full.substr(0, system.size())) != ToUpperInvariant(system))
    return full;
  return windows + TEXT("\\Sysnative") + full.substr(system.size());
}

// The fixed product version's major and minor parts, or 0.0 when the file has no version
// resource or cannot be read.
DWORD ProductVersionMS(const String& file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return 0;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return 0;
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), TEXT("\\"), &fixed, &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return 0;
  return static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwProductVersionMS;
}

// Whether the character may stand in the preset file's name as it is: not one that names another
// folder, drive, stream or file (a backslash, a slash, a colon, a dot, the wildcards), and none
// that a file name cannot hold (a control character, angle brackets, a double quote, a bar). The
// SSID comes from a driver's text; with one of these it would make the path name a file outside
// the preset folder, and that path would then be written into the endpoint's device properties.
bool StandsInAFileName(Char c) {
  if (c < 0x20) return false;
  for (const WCHAR* unusable = TEXT("\\/:.<>\"|?*"); *unusable; ++unusable)
    if (c == *unusable) return false;
  return true;
}

// The three tests that choose the "_81" variant of the file name, in the order the name asks them.
//
// Whether the running system's version is the one given (`greater` false: that major and minor
// version, with at least that service pack) or a later one (`greater` true), as VerifyVersionInfoW
// compares versions.
bool IsWindowsVersionSupported(DWORD os_major, DWORD os_minor, WORD sp_major, WORD sp_minor,
                               bool greater) {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = os_major;
  version.dwMinorVersion = os_minor;
  version.wServicePackMajor = sp_major;
  version.wServicePackMinor = sp_minor;
  BYTE condition = greater ? VER_GREATER_EQUAL : VER_EQUAL;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, condition);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version,
                            VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR |
                                VER_SERVICEPACKMINOR,
                            mask) != FALSE;
}

// Whether the endpoint's stream effect (under its open "FxProperties" key) is the APO itself.
bool IsLegacyAPOOnSFX(HKEY reg) {
  String effect;
  DWORD type = REG_NONE;
  if (!ReadString(reg, kStreamEffectValue, effect, &type) || type != REG_SZ) return false;
  return EqualsIgnoreCaseOrdinal(effect, kApoServerClassId);
}

// Whether the registered APO server file has product version 3.0.
bool IsAPO3_0Installed() {
  const String registered_server =
      SubkeyPath(SubkeyPath(TEXT("CLSID"), kApoServerClassId), TEXT("InProcServer32"));
  UniqueKey registration = OpenAudioStackKey(HKEY_CLASSES_ROOT, registered_server, KEY_READ);
  if (!registration) return false;
  String server;
  DWORD type = REG_NONE;
  if (!ReadString(registration.get(), nullptr, server, &type)) return false;
  if (type == REG_EXPAND_SZ) server = ExpandEnvironment(server);
  // An empty path names no file; it is not asked about.
  if (server.empty()) return false;
  server = ServerFilePath(server);
  if (server.empty()) return false;
  DWORD version = ProductVersionMS(server);
  return HIWORD(version) == 3 && LOWORD(version) == 0;
}

// Exactly Windows 6.1 (Windows 7, Windows Server 2008 R2), with any service pack: the one version
// whose preset files carry no "_81".
bool RunsOnWindows61() { return IsWindowsVersionSupported(6, 1, 0, 0, false); }

}  // namespace

std::optional<String> ExtractSSID(HKEY reg) {
  // Values whose name or data do not fit these rooms end the walk rather than being passed over.
  constexpr ValueWalk kWalk = {kWalkBufferChars, kWalkBufferChars * sizeof(WCHAR), false};
  std::optional<String> ssid;
  AnyValue(reg, kWalk, [&](DWORD type, const BYTE* data, DWORD bytes) {
    if (type != REG_SZ) return false;
    const String text = ToUpperInvariant(TextFromData(data, bytes));
    const size_t at = text.find(TEXT("SUBSYS_"));
    if (at == String::npos) return false;
    // The first value that carries the marker decides. Fewer than eight characters after it, or
    // one that would change the path, name no preset file.
    String found = text.substr(at + 7, kSsidChars);
    if (found.size() == kSsidChars && std::all_of(found.begin(), found.end(), StandsInAFileName))
      ssid = std::move(found);
    return true;
  });
  return ssid;
}

String GetPresetFilePath(const String& device_id, const String& ssid) {
  String path = CommonAppDataFolder() + kPresetFolder + ssid;
  UniqueKey fx = OpenAudioStackKey(HKEY_LOCAL_MACHINE, FxPropertiesKey(device_id), KEY_QUERY_VALUE);
  if (fx && !RunsOnWindows61() && !IsLegacyAPOOnSFX(fx.get()) && !IsAPO3_0Installed())
    path += TEXT("_81");
  return path + TEXT(".xml");
}

}  // namespace Ostrel
