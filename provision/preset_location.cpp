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

// The checks that decide the preset file, as the trace names them when one could not be made.
constexpr const Char* kSsidCheck = TEXT("the subsystem id");
constexpr const Char* kEffectPropertiesCheck = TEXT("whether the endpoint has effect properties");
constexpr const Char* kVersionCheck = TEXT("whether the system is Windows 6.1");
constexpr const Char* kStreamEffectCheck = TEXT("whether the endpoint's stream effect is the APO");
constexpr const Char* kServerCheck = TEXT("whether the APO server is version 3.0");

// "<check> could not be told (<call> error code <code>)".
String CouldNotTell(const Char* check, const Char* call, DWORD code) {
  return String(check) + TEXT(" could not be told (") + call + TEXT(" error code ") + Decimal(code) +
         TEXT(")");
}

template <typename T>
Checked<T> Failed(const Char* check, const Char* call, DWORD code) {
  Checked<T> result;
  result.failure = CouldNotTell(check, call, code);
  return result;
}

template <typename T>
Checked<T> Told(T value) {
  Checked<T> result;
  result.value = std::move(value);
  return result;
}

// A failure passed on from the check that could not be made.
template <typename T, typename U>
Checked<T> FailedAs(const Checked<U>& failed) {
  Checked<T> result;
  result.failure = failed.failure;
  return result;
}

String Hex(DWORD number) {
  String digits = TEXT("0x");
  for (int shift = 28; shift >= 0; shift -= 4)
    digits.push_back(TEXT("0123456789ABCDEF")[(number >> shift) & 0xF]);
  return digits;
}

// The folder without a trailing separator. No folder, rather than an empty text, when the shell
// cannot give one: the path would otherwise start at the root of whatever the current drive is.
Checked<String> CommonAppDataFolder() {
  WCHAR folder[MAX_PATH + 1] = {};
  const HRESULT result =
      SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  folder[MAX_PATH] = 0;
  if (result != S_OK || folder[0] == 0) {
    Checked<String> none;
    none.failure = TEXT("no common application data folder (SHGetFolderPathW result ") +
                   Hex(static_cast<DWORD>(result)) + TEXT(")");
    return none;
  }
  return Told(String(folder));
}

// Whether `text` is `name`, ASCII letters compared without regard to case, as Windows compares
// the names of environment variables.
bool SameAsciiName(const String& text, const Char* name) {
  size_t at = 0;
  for (; name[at] != 0; ++at) {
    if (at == text.size()) return false;
    Char a = text[at];
    Char b = name[at];
    if (a >= 'a' && a <= 'z') a = static_cast<Char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<Char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return at == text.size();
}

// The registered text expanded as the audio engine expands it, which loads the component: on
// 64-bit Windows the engine is a 64-bit process, whose %ProgramFiles% and %CommonProgramFiles%
// name the 64-bit program folders, while those of a 32-bit process name the "(x86)" ones. Such a
// process knows the 64-bit folders as %ProgramW6432% and %CommonProgramW6432% (Windows 7 on);
// without them, which file the engine loads cannot be told. The other variables have the same
// value in both kinds of process (%ProgramFiles(x86)% names the 32-bit folder in both). The
// references are paired as the expansion pairs them, from the left.
Checked<String> ExpandAsTheAudioEngine(const String& registered, bool wow64) {
  String source;
  size_t at = 0;
  while (wow64 && at < registered.size()) {
    const size_t open = registered.find(TEXT('%'), at);
    if (open == String::npos) break;
    const size_t close = registered.find(TEXT('%'), open + 1);
    if (close == String::npos) break;
    const String name = registered.substr(open + 1, close - open - 1);
    const Char* native = SameAsciiName(name, TEXT("ProgramFiles"))         ? TEXT("ProgramW6432")
                         : SameAsciiName(name, TEXT("CommonProgramFiles")) ? TEXT("CommonProgramW6432")
                                                                           : nullptr;
    source.append(registered, at, open - at);
    if (native) {
      if (GetEnvironmentVariableW(native, nullptr, 0) == 0)
        return Failed<String>(kServerCheck, TEXT("GetEnvironmentVariableW"), GetLastError());
      source += TEXT('%') + String(native) + TEXT('%');
    } else {
      source.append(registered, open, close - open + 1);
    }
    at = close + 1;
  }
  source.append(registered, at, String::npos);

  DWORD needed = ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (needed == 0) break;
    std::vector<WCHAR> expanded(needed);
    const DWORD written = ExpandEnvironmentStringsW(source.c_str(), expanded.data(), needed);
    if (written == 0) break;
    if (written <= needed) return Told(String(expanded.data()));
    // The environment grew in between: ask again with the room it needs now.
    needed = written;
  }
  return Failed<String>(kServerCheck, TEXT("ExpandEnvironmentStringsW"),
                        needed == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
}

// A path text of a Win32 function that fills a buffer: its length without the null on success,
// the size it needs with the null when the buffer is too small, 0 on failure, with the error in
// GetLastError(). The text grows between calls at most a few times. False with `error` set when
// no text came.
template <typename Fill>
bool FilledPath(Fill fill, String& path, DWORD& error) {
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD written = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (written == 0) {
      error = GetLastError();
      return false;
    }
    if (written < buffer.size()) {
      path.assign(buffer.data(), written);
      return true;
    }
    buffer.assign(written + 1, 0);
  }
  error = ERROR_INSUFFICIENT_BUFFER;
  return false;
}

// The errors by which the file functions say that a path names no file: nothing is there, no such
// folder or drive exists, or no file can have such a name.
bool NamesNoFile(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

// The errors by which the version functions say that a file has no version information: no
// version resource in it, or no resources at all, as in a file that is no image.
bool HasNoVersionInformation(DWORD error) {
  switch (error) {
    case ERROR_RESOURCE_DATA_NOT_FOUND:
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
    case ERROR_RESOURCE_NAME_NOT_FOUND:
    case ERROR_RESOURCE_LANG_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_BAD_FORMAT:
      return true;
    default:
      return false;
  }
}

// The server file as this process must name it to read the installed component's own file:
// - a relative path or a bare name is taken from the current directory, never looked for on the
//   DLL search path, which the version functions would otherwise search;
// - a 32-bit process on 64-bit Windows sees its "System32" redirected to the 32-bit system folder,
//   where a 32-bit namesake of the 64-bit component may lie; "Sysnative" reaches the real one.
// Empty text when the registered path can name no file.
Checked<String> ServerFilePath(const String& registered, bool wow64) {
  String full;
  DWORD error = ERROR_SUCCESS;
  auto full_path = [&](WCHAR* buffer, DWORD size) {
    return GetFullPathNameW(registered.c_str(), size, buffer, nullptr);
  };
  if (!FilledPath(full_path, full, error)) {
    if (NamesNoFile(error)) return Told(String());
    return Failed<String>(kServerCheck, TEXT("GetFullPathNameW"), error);
  }
  if (!wow64) return Told(std::move(full));
  String system;
  auto system_folder = [](WCHAR* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); };
  if (!FilledPath(system_folder, system, error))
    return Failed<String>(kServerCheck, TEXT("GetSystemDirectoryW"), error);
  String windows;
  auto windows_folder = [](WCHAR* buffer, DWORD size) {
    return GetSystemWindowsDirectoryW(buffer, size);
  };
  if (!FilledPath(windows_folder, windows, error))
    return Failed<String>(kServerCheck, TEXT("GetSystemWindowsDirectoryW"), error);
  if (full.size() <= system.size() || full[system.size()] != TEXT('\\'))
    return Told(std::move(full));
  // Folder names compare as the file system compares them: code unit by code unit, case folded.
  const int chars = static_cast<int>(system.size());
  const int order = CompareStringOrdinal(full.c_str(), chars, system.c_str(), chars, TRUE);
  if (order == 0) return Failed<String>(kServerCheck, TEXT("CompareStringOrdinal"), GetLastError());
  if (order != CSTR_EQUAL) return Told(std::move(full));
  return Told(windows + TEXT("\\Sysnative") + full.substr(system.size()));
}

// What a failed version call says of the file: no version information (0.0) when the file or its
// version resource is not there, otherwise nothing.
Checked<DWORD> NoVersionOrFailure(const Char* call, DWORD error, const String& file) {
  if (NamesNoFile(error) || HasNoVersionInformation(error)) return Told(DWORD{0});
  if (error == ERROR_ACCESS_DENIED) {
    // A folder cannot be opened as a file, and the version functions say so as a denied access:
    // a folder is no server file.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Told(DWORD{0});
  }
  return Failed<DWORD>(kServerCheck, call, error);
}

// The fixed product version's major and minor parts; 0.0 when the file is not there or has no
// version information.
Checked<DWORD> ProductVersionMS(const String& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return NoVersionOrFailure(TEXT("GetFileVersionInfoSizeW"), GetLastError(), file);
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
    return NoVersionOrFailure(TEXT("GetFileVersionInfoW"), GetLastError(), file);
  LPVOID fixed = nullptr;
  UINT length = 0;
  // The root block is in every version resource that the calls above read: not finding it says
  // nothing of the file's version.
  if (!VerQueryValueW(block.data(), TEXT("\\"), &fixed, &length))
    return Failed<DWORD>(kServerCheck, TEXT("VerQueryValueW"), GetLastError());
  // A resource without the fixed information carries no version.
  if (!fixed || length < sizeof(VS_FIXEDFILEINFO)) return Told(DWORD{0});
  return Told(static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwProductVersionMS);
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

// Exactly Windows 6.1 (Windows 7, Windows Server 2008 R2), with any service pack: the one version
// whose preset files carry no "_81". The system says "not this version" as ERROR_OLD_WIN_VERSION;
// any other failure of the test is no answer.
Checked<bool> RunsOnWindows61() {
  if (IsWindowsVersionSupported(6, 1, 0, 0, false)) return Told(true);
  const DWORD error = GetLastError();
  if (error == ERROR_OLD_WIN_VERSION) return Told(false);
  return Failed<bool>(kVersionCheck, TEXT("VerifyVersionInfoW"), error);
}

// Whether the endpoint's stream effect (under its open "FxProperties" key) is the APO itself. No
// value, or one that is no REG_SZ, is another effect.
Checked<bool> IsLegacyAPOOnSFX(HKEY reg) {
  String effect;
  DWORD type = REG_NONE;
  const LSTATUS status = QueryString(reg, kStreamEffectValue, effect, type);
  if (status == ERROR_FILE_NOT_FOUND) return Told(false);
  if (status != ERROR_SUCCESS)
    return Failed<bool>(kStreamEffectCheck, TEXT("RegQueryValueExW"), status);
  if (type != REG_SZ) return Told(false);
  // Class ids compare as the registry compares names: code unit by code unit, case folded.
  const String apo = kApoServerClassId;
  const int order = CompareStringOrdinal(effect.c_str(), static_cast<int>(effect.size()),
                                         apo.c_str(), static_cast<int>(apo.size()), TRUE);
  if (order == 0)
    return Failed<bool>(kStreamEffectCheck, TEXT("CompareStringOrdinal"), GetLastError());
  return Told(order == CSTR_EQUAL);
}

// Whether the registered APO server file has product version 3.0. No registration, no path, a
// path that names no file and a file without version information all say no.
Checked<bool> IsAPO3_0Installed() {
  const String registered_server =
      SubkeyPath(SubkeyPath(TEXT("CLSID"), kApoServerClassId), TEXT("InProcServer32"));
  LSTATUS status = ERROR_SUCCESS;
  UniqueKey registration =
      OpenAudioStackKey(HKEY_CLASSES_ROOT, registered_server, KEY_READ, &status);
  if (status == ERROR_FILE_NOT_FOUND) return Told(false);
  if (!registration) return Failed<bool>(kServerCheck, TEXT("RegOpenKeyExW"), status);
  String server;
  DWORD type = REG_NONE;
  status = QueryString(registration.get(), nullptr, server, type);
  if (status == ERROR_FILE_NOT_FOUND) return Told(false);
  if (status != ERROR_SUCCESS) return Failed<bool>(kServerCheck, TEXT("RegQueryValueExW"), status);
  // An empty path, or a value that is no string, names no file; it is not asked about.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || server.empty()) return Told(false);
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64))
    return Failed<bool>(kServerCheck, TEXT("IsWow64Process"), GetLastError());
  if (type == REG_EXPAND_SZ) {
    Checked<String> expanded = ExpandAsTheAudioEngine(server, wow64 != FALSE);
    if (!expanded.made()) return FailedAs<bool>(expanded);
    server = std::move(expanded.value);
    if (server.empty()) return Told(false);
  }
  Checked<String> file = ServerFilePath(server, wow64 != FALSE);
  if (!file.made()) return FailedAs<bool>(file);
  if (file.value.empty()) return Told(false);
  Checked<DWORD> version = ProductVersionMS(file.value);
  if (!version.made()) return FailedAs<bool>(version);
  return Told(HIWORD(version.value) == 3 && LOWORD(version.value) == 0);
}

// Whether the name carries "_81": all three tests say no, asked in order until one says yes.
Checked<bool> HasVariant81(HKEY fx) {
  Checked<bool> windows61 = RunsOnWindows61();
  if (!windows61.made() || windows61.value) return FailedAs<bool>(windows61);
  Checked<bool> apo_on_sfx = IsLegacyAPOOnSFX(fx);
  if (!apo_on_sfx.made() || apo_on_sfx.value) return FailedAs<bool>(apo_on_sfx);
  Checked<bool> apo30 = IsAPO3_0Installed();
  if (!apo30.made()) return FailedAs<bool>(apo30);
  return Told(!apo30.value);
}

}  // namespace

Checked<std::optional<String>> ExtractSSID(HKEY reg) {
  // Values whose name or data do not fit these rooms end the walk rather than being passed over.
  constexpr ValueWalk kWalk = {kWalkBufferChars, kWalkBufferChars * sizeof(WCHAR), false};
  Checked<std::optional<String>> ssid;
  AnyValue(reg, kWalk, [&](DWORD type, const BYTE* data, DWORD bytes) {
    if (type != REG_SZ) return false;
    String text;
    if (!MapToUpperInvariant(TextFromData(data, bytes), text)) {
      // Unmapped, a carrier in lower case would be passed over for a later value's id.
      ssid.failure = CouldNotTell(kSsidCheck, TEXT("LCMapStringW"), GetLastError());
      return true;
    }
    const size_t at = text.find(TEXT("SUBSYS_"));
    if (at == String::npos) return false;
    // The first value that carries the marker decides. Fewer than eight characters after it, or
    // one that would change the path, name no preset file.
    String found = text.substr(at + 7, kSsidChars);
    if (found.size() == kSsidChars && std::all_of(found.begin(), found.end(), StandsInAFileName))
      ssid.value = std::move(found);
    return true;
  });
  return ssid;
}

Checked<String> GetPresetFilePath(const String& device_id, const String& ssid) {
  Checked<String> folder = CommonAppDataFolder();
  if (!folder.made()) return folder;
  String path = folder.value + kPresetFolder + ssid;
  LSTATUS opened = ERROR_SUCCESS;
  UniqueKey fx =
      OpenAudioStackKey(HKEY_LOCAL_MACHINE, FxPropertiesKey(device_id), KEY_QUERY_VALUE, &opened);
  if (fx) {
    Checked<bool> variant_81 = HasVariant81(fx.get());
    if (!variant_81.made()) return FailedAs<String>(variant_81);
    if (variant_81.value) path += TEXT("_81");
  } else if (opened != ERROR_FILE_NOT_FOUND) {
    // Only an endpoint without effect properties has no variant whatever the other tests say.
    return Failed<String>(kEffectPropertiesCheck, TEXT("RegOpenKeyExW"), opened);
  }
  path += TEXT(".xml");
  // A path of MAX_PATH characters or more opens only in the "\\?\" form, or in a process that
  // declares itself aware of long paths on a system that allows them: whether this process could
  // see the file would depend on the host's manifest, and the audio engine that reads the path
  // is not known to take either. Such a path is not offered.
  if (path.size() >= MAX_PATH) {
    Checked<String> too_long;
    too_long.failure = TEXT("the preset file path is longer than MAX_PATH allows (") +
                       Decimal(path.size()) + TEXT(" characters): ") + path;
    return too_long;
  }
  return Told(std::move(path));
}

}  // namespace Ostrel
