#include "preset.h"

#include <cstdio>
#include <string>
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

// Why the library would leave the endpoint as it is: "<check> could not be told (<call> error
// code <code>)", as its trace says it.
String CouldNotTell(const char* check, const char* call, DWORD code) {
  const std::string text = std::string(check) + " could not be told (" + call + " error code " + std::to_string(code) + ")";
  return String(text.begin(), text.end());
}

const char* const kVersionCheck = "whether the system is Windows 6.1";
const char* const kStreamEffectCheck = "whether the endpoint's stream effect is the APO";
const char* const kServerCheck = "whether the APO server is version 3.0";

// An answer of one of the name's tests, or why there is none.
struct Answer {
  bool yes = false;
  String undecided;
};

Answer Yes(bool yes) { return Answer{yes, String()}; }
Answer Undecided(String why) { return Answer{false, std::move(why)}; }

// The folder as the shell gives it; none, with the reason, when it gives none.
bool CommonAppData(String* folder, String* undecided) {
  WCHAR path[MAX_PATH + 1] = {};
  const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  path[MAX_PATH] = 0;
  if (result == S_OK && path[0] != 0) {
    *folder = path;
    return true;
  }
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(result)));
  const std::string why = std::string("no common application data folder (SHGetFolderPathW result ") + hex + ")";
  *undecided = String(why.begin(), why.end());
  return false;
}

Answer IsWindows61() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 1;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  if (VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                         mask))
    return Yes(true);
  // "Not this version" is an answer; any other failure is none.
  const DWORD error = GetLastError();
  return error == ERROR_OLD_WIN_VERSION ? Yes(false) : Undecided(CouldNotTell(kVersionCheck, "VerifyVersionInfoW", error));
}

// A string value as the library reads it, with what the registry answered: ERROR_FILE_NOT_FOUND
// for a value that is not there. `type` is the value's type, whatever it is.
LSTATUS QueryString(HKEY key, const WCHAR* name, String* value, DWORD* type) {
  std::vector<BYTE> data(512);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.assign(size + 2, 0);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    String text;
    for (DWORD i = 0; i + 1 < size; i += 2) {
      const WCHAR c = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
      if (c == 0) break;
      text.push_back(c);
    }
    *value = std::move(text);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// A path that a Win32 function writes into a buffer: its length on success, the size it needs
// when the buffer is too small, 0 on failure (the error in GetLastError()).
template <typename Fill>
bool Filled(Fill fill, String* text, DWORD* error) {
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD written = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (written == 0) {
      *error = GetLastError();
      return false;
    }
    if (written < buffer.size()) {
      text->assign(buffer.data(), written);
      return true;
    }
    buffer.assign(written + 1, 0);
  }
  *error = ERROR_INSUFFICIENT_BUFFER;
  return false;
}

bool NamesNoFile(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_PATHNAME || error == ERROR_INVALID_DRIVE || error == ERROR_FILENAME_EXCED_RANGE;
}

bool HasNoVersionInformation(DWORD error) {
  return error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
         error == ERROR_RESOURCE_NAME_NOT_FOUND || error == ERROR_RESOURCE_LANG_NOT_FOUND ||
         error == ERROR_BAD_EXE_FORMAT || error == ERROR_BAD_FORMAT;
}

// The registered path as the audio engine expands it: a 64-bit process on 64-bit Windows, whose
// %ProgramFiles% and %CommonProgramFiles% are the 64-bit folders, which a 32-bit process knows as
// %ProgramW6432% and %CommonProgramW6432%.
bool ExpandAsTheAudioEngine(const String& registered, bool wow64, String* expanded, String* undecided) {
  String source;
  size_t at = 0;
  while (wow64 && at < registered.size()) {
    const size_t open = registered.find('%', at);
    if (open == String::npos) break;
    const size_t close = registered.find('%', open + 1);
    if (close == String::npos) break;
    const String name = registered.substr(open + 1, close - open - 1);
    const WCHAR* native = SameName(name, TEXT("ProgramFiles"))         ? TEXT("ProgramW6432")
                          : SameName(name, TEXT("CommonProgramFiles")) ? TEXT("CommonProgramW6432")
                                                                       : nullptr;
    source.append(registered, at, open - at);
    if (native) {
      if (GetEnvironmentVariableW(native, nullptr, 0) == 0) {
        *undecided = CouldNotTell(kServerCheck, "GetEnvironmentVariableW", GetLastError());
        return false;
      }
      source += String(TEXT("%")) + native + TEXT("%");
    } else {
      source.append(registered, open, close - open + 1);
    }
    at = close + 1;
  }
  source.append(registered, at, String::npos);
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Its count includes the null.
    const DWORD needed = ExpandEnvironmentStringsW(source.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (needed == 0) break;
    if (needed <= buffer.size()) {
      *expanded = buffer.data();
      return true;
    }
    buffer.assign(needed, 0);
  }
  *undecided = CouldNotTell(kServerCheck, "ExpandEnvironmentStringsW", GetLastError());
  return false;
}

// The APO server's file as a 32-bit process under WOW64 must name it to reach the 64-bit file:
// its "System32" is the 32-bit system folder, and "Sysnative" the real one. Empty when the path
// names no file.
bool ServerFile(const String& registered, bool wow64, String* file, String* undecided) {
  DWORD error = ERROR_SUCCESS;
  String full;
  if (!Filled([&](WCHAR* buffer, DWORD size) { return GetFullPathNameW(registered.c_str(), size, buffer, nullptr); },
              &full, &error)) {
    if (NamesNoFile(error)) return true;
    *undecided = CouldNotTell(kServerCheck, "GetFullPathNameW", error);
    return false;
  }
  *file = full;
  if (!wow64) return true;
  String system;
  String windows;
  if (!Filled([](WCHAR* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); }, &system, &error)) {
    *undecided = CouldNotTell(kServerCheck, "GetSystemDirectoryW", error);
    return false;
  }
  if (!Filled([](WCHAR* buffer, DWORD size) { return GetSystemWindowsDirectoryW(buffer, size); }, &windows, &error)) {
    *undecided = CouldNotTell(kServerCheck, "GetSystemWindowsDirectoryW", error);
    return false;
  }
  if (full.size() > system.size() && full[system.size()] == '\\' && SameName(full.substr(0, system.size()), system))
    *file = windows + TEXT("\\Sysnative") + full.substr(system.size());
  return true;
}

// What a failed version call says: no version (false) when the file or its version resource is
// not there, or a folder stands there; otherwise no answer.
Answer NoVersion(const char* call, DWORD error, const String& file) {
  if (NamesNoFile(error) || HasNoVersionInformation(error)) return Yes(false);
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Yes(false);
  return Undecided(CouldNotTell(kServerCheck, call, error));
}

// Whether the registered APO server is of product version 3.0 (any build and revision).
Answer IsApo30Installed() {
  Key registration;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, (kApoServerKey + TEXT("\\InprocServer32")).c_str(), 0,
                                       KEY_READ | kAudioView, registration.put());
  if (opened != ERROR_SUCCESS) {
    registration.abandon();
    return opened == ERROR_FILE_NOT_FOUND ? Yes(false) : Undecided(CouldNotTell(kServerCheck, "RegOpenKeyExW", opened));
  }
  String server;
  DWORD type = REG_NONE;
  const LSTATUS read = QueryString(registration.get(), nullptr, &server, &type);
  if (read == ERROR_FILE_NOT_FOUND) return Yes(false);
  if (read != ERROR_SUCCESS) return Undecided(CouldNotTell(kServerCheck, "RegQueryValueExW", read));
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || server.empty()) return Yes(false);
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) return Undecided(CouldNotTell(kServerCheck, "IsWow64Process", GetLastError()));
  String undecided;
  if (type == REG_EXPAND_SZ) {
    String expanded;
    if (!ExpandAsTheAudioEngine(server, wow64 != FALSE, &expanded, &undecided)) return Undecided(undecided);
    server = expanded;
    if (server.empty()) return Yes(false);
  }
  String file;
  if (!ServerFile(server, wow64 != FALSE, &file, &undecided)) return Undecided(undecided);
  if (file.empty()) return Yes(false);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return NoVersion("GetFileVersionInfoSizeW", GetLastError(), file);
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return NoVersion("GetFileVersionInfoW", GetLastError(), file);
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), TEXT("\\"), &fixed, &length))
    return Undecided(CouldNotTell(kServerCheck, "VerQueryValueW", GetLastError()));
  if (!fixed || length < sizeof(VS_FIXEDFILEINFO)) return Yes(false);
  const DWORD version = static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwProductVersionMS;
  return Yes(HIWORD(version) == 3 && LOWORD(version) == 0);
}

// Whether the endpoint's stream effect is the APO's own class.
Answer IsApoOnStreamEffect(HKEY fx) {
  String effect;
  DWORD type = REG_NONE;
  const LSTATUS read = QueryString(fx, kStreamEffectValue.c_str(), &effect, &type);
  if (read == ERROR_FILE_NOT_FOUND) return Yes(false);
  if (read != ERROR_SUCCESS) return Undecided(CouldNotTell(kStreamEffectCheck, "RegQueryValueExW", read));
  return Yes(type == REG_SZ && SameName(effect, kApoClassId));
}

// Whether the name carries "_81": no test of the three says yes, asked in order.
Answer HasVariant81(HKEY fx) {
  Answer answer = IsWindows61();
  if (answer.undecided.empty() && !answer.yes) answer = IsApoOnStreamEffect(fx);
  if (answer.undecided.empty() && !answer.yes) answer = IsApo30Installed();
  if (!answer.undecided.empty()) return answer;
  return Yes(!answer.yes);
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
  String folder;
  if (!CommonAppData(&folder, &reading.undecided)) return reading;
  String path = folder + TEXT("\\Zelvar Labs\\APO\\presets_") + *reading.ssid;
  Key fx;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FxProperties(guid).c_str(), 0, KEY_QUERY_VALUE | kAudioView,
                                       fx.put());
  if (opened == ERROR_SUCCESS) {
    const Answer variant_81 = HasVariant81(fx.get());
    if (!variant_81.undecided.empty()) {
      reading.undecided = variant_81.undecided;
      return reading;
    }
    if (variant_81.yes) path += TEXT("_81");
  } else {
    fx.abandon();
    if (opened != ERROR_FILE_NOT_FOUND) {
      reading.undecided = CouldNotTell("whether the endpoint has effect properties", "RegOpenKeyExW", opened);
      return reading;
    }
  }
  path += TEXT(".xml");
  // Not offered when no program could open it as it is.
  if (path.size() >= MAX_PATH) {
    const std::string why = "the preset file path is longer than MAX_PATH allows (" + std::to_string(path.size()) +
                            " characters): ";
    reading.undecided = String(why.begin(), why.end()) + path;
    return reading;
  }
  reading.path = path;
  const DWORD attributes = GetFileAttributesW(reading.path.c_str());
  reading.file_exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  return reading;
}

}  // namespace ostrel_monitor
