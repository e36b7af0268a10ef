// The rest of the machine that the library touches, beside its files (files.cpp): the
// machine's state and its reset, the operating-system version, the environment and its
// expansion, and the common application data folder as the shell reports it.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/model/system_impl.h"

namespace model {
using namespace internal;

// ---- The machine ---------------------------------------------------------------------------

namespace internal {

const wstring kDefaultCommonAppData = u"C:\\ProgramData";
// As GetSystemWindowsDirectoryW and GetSystemDirectoryW spell them.
const wstring kWindowsFolder = u"C:\\Windows";
const wstring kSystemFolder = u"C:\\Windows\\system32";

// The program folders. A 32-bit Windows has one set. On 64-bit Windows the 32-bit programs have
// folders of their own, and a 32-bit process's environment names them where a 64-bit process's
// names the 64-bit ones: its %ProgramFiles% and %CommonProgramFiles% are the "(x86)" folders, as
// are %ProgramFiles(x86)% and %CommonProgramFiles(x86)%, and %ProgramW6432% and
// %CommonProgramW6432% (from Windows 7 on) name the 64-bit folders.
const wstring kProgramFiles = u"C:\\Program Files";
const wstring kCommonProgramFiles = u"C:\\Program Files\\Common Files";
const wstring kProgramFilesX86 = u"C:\\Program Files (x86)";
const wstring kCommonProgramFilesX86 = u"C:\\Program Files (x86)\\Common Files";

Machine::Machine() {
  PlacePath(*this, current_directory, kFolder, "Reset");
  PlacePath(*this, common_app_data, kFolder, "Reset");
  PlacePath(*this, application_folder, kFolder, "Reset");
  PlacePath(*this, kCommonProgramFiles, kFolder, "Reset");
  environment = {
      {u"SystemDrive", u"C:"},
      {u"SystemRoot", u"C:\\Windows"},
      {u"windir", u"C:\\Windows"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"ProgramFiles", kProgramFiles},
      {u"CommonProgramFiles", kCommonProgramFiles},
  };
}

System& GetSystem() {
  static System system;
  return system;
}

std::string Narrow(const wstring& text) {
  std::string result;
  for (WCHAR c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
  return result;
}

}  // namespace internal

namespace {

const bool g_ResetRegistered = [] {
  internal::OnReset([] {
    System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    system.machine = Machine();
  });
  // The process becomes a 32-bit one on 64-bit Windows: the 32-bit program folders, and the
  // environment that WOW64 gives such a process.
  internal::OnWow64Process([] {
    System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    Machine& machine = system.machine;
    PlacePath(machine, kCommonProgramFilesX86, kFolder, "SetWow64Process");
    const std::pair<wstring, wstring> wow64[] = {
        {u"ProgramFiles", kProgramFilesX86},
        {u"ProgramFiles(x86)", kProgramFilesX86},
        {u"ProgramW6432", kProgramFiles},
        {u"CommonProgramFiles", kCommonProgramFilesX86},
        {u"CommonProgramFiles(x86)", kCommonProgramFilesX86},
        {u"CommonProgramW6432", kCommonProgramFiles},
    };
    for (const auto& [name, value] : wow64) {
      bool replaced = false;
      for (auto& [variable, existing] : machine.environment) {
        if (variable == name) {
          existing = value;
          replaced = true;
        }
      }
      if (!replaced) machine.environment.emplace_back(name, value);
    }
  });
  return true;
}();

// Functions that cannot fail on Windows still count their calls; a fault aimed at one of them is
// a mistake in the test, reported rather than silently honoured.
void FaultOnInfallible(const char* function) {
  int32_t error = 0;
  if (internal::Fault(function, &error))
    Unsupported(std::string(function) + " cannot fail; the fault injected on it is ignored");
}

// ---- Environment ---------------------------------------------------------------------------

bool SameName(const wstring& a, const wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (internal::UpperCase(a[i]) != internal::UpperCase(b[i])) return false;
  return true;
}

}  // namespace

namespace internal {

const wstring* FindVariable(const Machine& machine, const wstring& name) {
  for (const auto& [variable, value] : machine.environment)
    if (SameName(variable, name)) return &value;
  return nullptr;
}

}  // namespace internal

namespace {

// Replaces each %NAME% of a defined variable by its value; a reference to an undefined variable
// stays as it was, both percent signs included, and the text after it is read on from there. A
// lone "%" without a closing one is copied as it is.
wstring Expand(const Machine& machine, const WCHAR* source) {
  wstring text(source);
  wstring result;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(u'%', i);
    if (open == wstring::npos) break;
    size_t close = text.find(u'%', open + 1);
    if (close == wstring::npos) break;
    result.append(text, i, open - i);
    const wstring* value = FindVariable(machine, text.substr(open + 1, close - open - 1));
    if (value != nullptr && close > open + 1) {
      result += *value;
    } else {
      result.append(text, open, close - open + 1);
    }
    i = close + 1;
  }
  if (i < text.size()) result.append(text, i, wstring::npos);
  return result;
}

// ---- Version test --------------------------------------------------------------------------

constexpr DWORD kHierarchicalFields =
    VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
constexpr DWORD kKnownFields = kHierarchicalFields | VER_BUILDNUMBER | VER_PLATFORMID | VER_SUITENAME |
                               VER_PRODUCT_TYPE;

// The three bits of a field's condition in the mask sit at three times the field bit's index.
int FieldIndex(DWORD field) {
  int index = 0;
  while (field > 1) {
    field >>= 1;
    ++index;
  }
  return index;
}

BYTE ConditionOf(DWORDLONG condition_mask, DWORD field) {
  return static_cast<BYTE>((condition_mask >> (3 * FieldIndex(field))) & 0x7);
}

bool Compare(DWORD current, DWORD wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return current == wanted;
    case VER_GREATER: return current > wanted;
    case VER_GREATER_EQUAL: return current >= wanted;
    case VER_LESS: return current < wanted;
    case VER_LESS_EQUAL: return current <= wanted;
    default: return false;
  }
}

}  // namespace

// ---- Control ---------------------------------------------------------------------------------

void SetOsVersion(DWORD major, DWORD minor, WORD service_pack_major, WORD service_pack_minor,
                  DWORD build) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  system.machine.os = OsVersion{major, minor, build, service_pack_major, service_pack_minor};
}

void SetCommonAppDataFolder(const wstring& path) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  wstring canonical;
  if (path.size() >= MAX_PATH || path.size() < 3 || path[1] != u':' || !IsSeparator(path[2]) ||
      Canonicalize(path, system.machine.current_directory, &canonical) != ERROR_SUCCESS) {
    Unsupported("SetCommonAppDataFolder: not a full path shorter than MAX_PATH: " + Narrow(path));
    return;
  }
  if (!Place(system.machine, canonical, kFolder, "SetCommonAppDataFolder")) return;
  system.machine.common_app_data = path;
}

void SetEnvironmentVariable(const wstring& name, const wstring& value) {
  if (name.empty() || name.find(u'=') != wstring::npos) {
    Unsupported("SetEnvironmentVariable: not a variable name: " + Narrow(name));
    return;
  }
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  for (auto& [variable, existing] : system.machine.environment) {
    if (SameName(variable, name)) {
      existing = value;
      return;
    }
  }
  system.machine.environment.emplace_back(name, value);
}

}  // namespace model

using model::GetSystem;
using model::internal::Fault;

// ---- Operating-system version ----------------------------------------------------------------

ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition) {
  model::FaultOnInfallible("VerSetConditionMask");
  // A zero field or condition leaves the mask as it was; the condition is three bits wide. Each
  // field named in the type mask gets the condition, added to what it already held.
  if (type_mask == 0 || condition == 0) return condition_mask;
  condition &= 0x7;
  for (DWORD field = 1; field <= VER_PRODUCT_TYPE; field <<= 1)
    if (type_mask & field)
      condition_mask |= static_cast<ULONGLONG>(condition) << (3 * model::FieldIndex(field));
  return condition_mask;
}

// The build number and the platform id are each compared on their own. The major version, the
// minor version and the service pack's major and minor number are compared as one version,
// hierarchically, in that order, each with its own condition: a field whose value equals the
// wanted one passes the decision on to the next field in the type mask; the first field whose
// value differs decides with its condition; when all are equal, the last field tested decides.
// So "major = 6, minor = 1, service pack >= 0.0" holds for 6.1 with any service pack, and
// "major >= 5, minor >= 1, service pack >= 1.0" holds for 6.0 (the major version decides) and
// fails for 5.0 with service pack 2 (the minor version decides).
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW version_info, DWORD type_mask, DWORDLONG condition_mask) {
  int32_t error = 0;
  if (Fault("VerifyVersionInfoW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  if (version_info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (type_mask == 0 || condition_mask == 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  if (type_mask & ~model::kKnownFields) {
    model::Unsupported("VerifyVersionInfoW: type mask " + std::to_string(type_mask));
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  if (type_mask & (VER_SUITENAME | VER_PRODUCT_TYPE)) {
    model::Unsupported("VerifyVersionInfoW: suite and product type tests");
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  for (DWORD field = 1; field <= VER_SERVICEPACKMAJOR; field <<= 1) {
    if (!(type_mask & field)) continue;
    BYTE condition = model::ConditionOf(condition_mask, field);
    if (condition < VER_EQUAL || condition > VER_LESS_EQUAL) {
      // No condition at all for a tested field, or one meant for suites only.
      if (condition != 0) model::Unsupported("VerifyVersionInfoW: condition " + std::to_string(condition));
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }

  model::OsVersion os;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    os = system.machine.os;
  }
  bool satisfied = true;
  if (type_mask & VER_BUILDNUMBER)
    satisfied &= model::Compare(os.build, version_info->dwBuildNumber,
                                model::ConditionOf(condition_mask, VER_BUILDNUMBER));
  if (type_mask & VER_PLATFORMID)
    satisfied &= model::Compare(VER_PLATFORM_WIN32_NT, version_info->dwPlatformId,
                                model::ConditionOf(condition_mask, VER_PLATFORMID));
  struct Level {
    DWORD field;
    DWORD current;
    DWORD wanted;
  };
  const Level levels[] = {
      {VER_MAJORVERSION, os.major, version_info->dwMajorVersion},
      {VER_MINORVERSION, os.minor, version_info->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, os.service_pack_major, version_info->wServicePackMajor},
      {VER_SERVICEPACKMINOR, os.service_pack_minor, version_info->wServicePackMinor},
  };
  std::optional<bool> version_decision;
  for (const Level& level : levels) {
    if (!(type_mask & level.field)) continue;
    version_decision = model::Compare(level.current, level.wanted,
                                      model::ConditionOf(condition_mask, level.field));
    if (level.current != level.wanted) break;
  }
  satisfied &= version_decision.value_or(true);
  if (!satisfied) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

// ---- Shell folder --------------------------------------------------------------------------

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD flags, LPWSTR path) {
  int32_t error = 0;
  if (Fault("SHGetFolderPathW", &error)) return error;
  if (path == nullptr) return E_INVALIDARG;
  if ((folder & ~CSIDL_FLAG_MASK) != CSIDL_COMMON_APPDATA ||
      (folder & CSIDL_FLAG_MASK & ~(CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_VERIFY))) {
    model::Unsupported("SHGetFolderPathW: folder " + std::to_string(folder));
    return E_INVALIDARG;
  }
  if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) {
    model::Unsupported("SHGetFolderPathW: flags " + std::to_string(flags));
    return E_INVALIDARG;
  }
  model::wstring result;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    model::Machine& machine = system.machine;
    result = flags == SHGFP_TYPE_DEFAULT ? model::kDefaultCommonAppData : machine.common_app_data;
    if (!(folder & CSIDL_FLAG_DONT_VERIFY)) {
      DWORD lookup = ERROR_SUCCESS;
      const model::FileEntry* entry = model::Find(machine, result, &lookup);
      if (entry == nullptr && (folder & CSIDL_FLAG_CREATE)) {
        model::PlacePath(machine, result, model::kFolder, "SHGetFolderPathW");
        entry = model::Find(machine, result, &lookup);
      }
      // The wide-character form reports a folder that does not exist as an invalid argument.
      if (entry == nullptr || !entry->folder) return E_INVALIDARG;
    }
  }
  std::memcpy(path, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

// ---- Environment ---------------------------------------------------------------------------

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  int32_t error = 0;
  if (Fault("GetEnvironmentVariableW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  model::wstring value;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    const model::wstring* found = model::FindVariable(system.machine, name);
    if (found == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = *found;
  }
  // The length without the null when the value fits; otherwise the size the buffer needs, the
  // null included.
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, value.c_str(), needed * sizeof(WCHAR));
  return needed - 1;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  int32_t error = 0;
  if (Fault("ExpandEnvironmentStringsW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  model::wstring expanded;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    expanded = model::Expand(system.machine, source);
  }
  DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  // A buffer too small for the whole text is left untouched; the caller learns the size it needs.
  if (destination == nullptr || size < needed) return needed;
  std::memcpy(destination, expanded.c_str(), needed * sizeof(WCHAR));
  return needed;
}
