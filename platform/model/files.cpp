// The model's file system: folders and files under the Win32 path rules, the redirector that a
// 32-bit process on 64-bit Windows meets, the current directory and the program's folder, and
// the version resources of files, found as the loader finds a module.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/model/system_impl.h"

namespace model {
using namespace internal;

// ---- Paths ---------------------------------------------------------------------------------

namespace internal {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A full path the way the Win32 path rules make one, letter case kept: "/" is "\", runs of
// separators are one, "." and ".." segments are resolved (".." at the root stays at the root), a
// segment's single trailing period is dropped, and the last segment loses its trailing periods
// and spaces unless the path ends in a separator (which is kept). A relative path is taken from
// the current directory, a path that starts with one separator from the current drive's root,
// and "X:name" from the current directory when X is its drive, else from X's root (the model
// keeps no per-drive directories). Returns ERROR_SUCCESS or the error that the file functions
// report for such a name.
DWORD FullPath(const wstring& path, const wstring& current_directory, wstring* full) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  for (WCHAR c : path) {
    if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
      return ERROR_INVALID_NAME;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    Unsupported("UNC and device paths: " + Narrow(path));
    return ERROR_BAD_PATHNAME;
  }

  WCHAR drive = current_directory[0];
  std::vector<wstring> segments;
  size_t start = 0;
  bool from_current = true;
  if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
    drive = internal::UpperCase(path[0]);
    start = 2;
    bool rooted = path.size() > 2 && IsSeparator(path[2]);
    from_current = !rooted && drive == internal::UpperCase(current_directory[0]);
  } else if (IsSeparator(path[0])) {
    from_current = false;
  }
  if (from_current) {
    // "X:\A\B" -> A, B
    size_t i = 3;
    while (i < current_directory.size()) {
      size_t end = current_directory.find(u'\\', i);
      if (end == wstring::npos) end = current_directory.size();
      segments.push_back(current_directory.substr(i, end - i));
      i = end + 1;
    }
  }

  std::vector<wstring> parts;
  {
    size_t i = start;
    while (i <= path.size()) {
      size_t end = i;
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      parts.push_back(path.substr(i, end - i));
      i = end + 1;
    }
  }
  bool trailing = IsSeparator(path.back());
  for (size_t p = 0; p < parts.size(); ++p) {
    wstring segment = parts[p];
    if (segment.empty() || segment == u".") continue;
    if (segment == u"..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    if (segment.find(u':') != wstring::npos) {
      Unsupported("alternate data streams: " + Narrow(path));
      return ERROR_INVALID_NAME;
    }
    bool last = p + 1 == parts.size();
    if (last && !trailing) {
      while (!segment.empty() && (segment.back() == u'.' || segment.back() == u' ')) segment.pop_back();
      if (segment.empty()) continue;
    } else if (segment.size() >= 2 && segment.back() == u'.' && segment[segment.size() - 2] != u'.') {
      segment.pop_back();
    }
    segments.push_back(segment);
  }

  wstring result{drive, u':', u'\\'};
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s > 0) result += u'\\';
    result += segments[s];
  }
  if (trailing && !segments.empty()) result += u'\\';
  *full = result;
  return ERROR_SUCCESS;
}

DWORD Canonicalize(const wstring& path, const wstring& current_directory, wstring* canonical,
                   bool* ends_in_separator) {
  wstring full;
  if (DWORD error = FullPath(path, current_directory, &full)) return error;
  bool trailing = full.size() > 3 && full.back() == u'\\';
  if (trailing) full.pop_back();
  for (WCHAR& c : full) c = internal::UpperCase(c);
  *canonical = full;
  if (ends_in_separator) *ends_in_separator = trailing;
  return ERROR_SUCCESS;
}

}  // namespace internal

namespace {

bool IsRoot(const wstring& canonical) { return canonical.size() == 3; }

wstring ParentOf(const wstring& canonical) {
  size_t last = canonical.rfind(u'\\');
  return last == 2 ? canonical.substr(0, 3) : canonical.substr(0, last);
}

// Whether `canonical` is `folder` (canonical too) or lies inside it.
bool Within(const wstring& canonical, const wstring& folder) {
  return canonical.compare(0, folder.size(), folder) == 0 &&
         (canonical.size() == folder.size() || canonical[folder.size()] == u'\\');
}

// The file system redirector of a 32-bit process on 64-bit Windows: its "System32" is the 32-bit
// system folder "SysWOW64" (and so are "lastgood\System32" and "regedit.exe" in the Windows
// folder), and "Sysnative" reaches the real, 64-bit "System32". A few folders under System32 are
// shared by both kinds of process and never redirected; "DriverStore" is one of them from
// Windows 7 on.
wstring RedirectForProcess(const Machine& machine, const wstring& canonical) {
  if (!internal::Wow64Process()) return canonical;
  static const wstring kSystem32 = u"C:\\WINDOWS\\SYSTEM32";
  static const wstring kSysWow64 = u"C:\\WINDOWS\\SYSWOW64";
  static const wstring kSysnative = u"C:\\WINDOWS\\SYSNATIVE";
  static const wstring kLastGood = u"C:\\WINDOWS\\LASTGOOD\\SYSTEM32";
  static const wstring kRegedit = u"C:\\WINDOWS\\REGEDIT.EXE";
  static const wstring kShared[] = {u"\\CATROOT", u"\\CATROOT2", u"\\DRIVERS\\ETC", u"\\LOGFILES",
                                    u"\\SPOOL"};
  if (Within(canonical, kSysnative)) return kSystem32 + canonical.substr(kSysnative.size());
  if (canonical == kRegedit) return kSysWow64 + u"\\REGEDIT.EXE";
  if (Within(canonical, kLastGood))
    return u"C:\\WINDOWS\\LASTGOOD\\SYSWOW64" + canonical.substr(kLastGood.size());
  if (!Within(canonical, kSystem32)) return canonical;
  for (const wstring& shared : kShared)
    if (Within(canonical, kSystem32 + shared)) return canonical;
  const bool windows7_on = machine.os.major > 6 || (machine.os.major == 6 && machine.os.minor >= 1);
  if (windows7_on && Within(canonical, kSystem32 + u"\\DRIVERSTORE")) return canonical;
  return kSysWow64 + canonical.substr(kSystem32.size());
}

}  // namespace

namespace internal {

const FileEntry* Find(const Machine& machine, const wstring& path, DWORD* error,
                      bool* ends_in_separator) {
  wstring canonical;
  *error = Canonicalize(path, machine.current_directory, &canonical, ends_in_separator);
  if (*error != ERROR_SUCCESS) return nullptr;
  canonical = RedirectForProcess(machine, canonical);
  auto found = machine.files.find(canonical);
  if (found != machine.files.end()) return &found->second;
  if (IsRoot(canonical)) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  auto parent = machine.files.find(ParentOf(canonical));
  *error = parent != machine.files.end() && parent->second.folder ? ERROR_FILE_NOT_FOUND
                                                                  : ERROR_PATH_NOT_FOUND;
  return nullptr;
}

bool Place(Machine& machine, const wstring& canonical, const FileEntry& entry, const char* caller) {
  std::vector<wstring> ancestors;
  for (wstring at = canonical; !IsRoot(at);) {
    at = ParentOf(at);
    ancestors.push_back(at);
  }
  for (const wstring& ancestor : ancestors) {
    auto found = machine.files.find(ancestor);
    if (found != machine.files.end() && !found->second.folder) {
      Unsupported(std::string(caller) + ": a file stands where a folder is needed: " + Narrow(ancestor));
      return false;
    }
  }
  auto existing = machine.files.find(canonical);
  if (existing != machine.files.end() && existing->second.folder != entry.folder) {
    Unsupported(std::string(caller) + ": a " + (existing->second.folder ? "folder" : "file") +
                " already stands at " + Narrow(canonical));
    return false;
  }
  for (const wstring& ancestor : ancestors) machine.files[ancestor].folder = true;
  machine.files[canonical] = entry;
  return true;
}

bool PlacePath(Machine& machine, const wstring& path, const FileEntry& entry, const char* caller) {
  wstring canonical;
  if (Canonicalize(path, machine.current_directory, &canonical) != ERROR_SUCCESS) {
    Unsupported(std::string(caller) + ": not a valid path: " + Narrow(path));
    return false;
  }
  return Place(machine, canonical, entry, caller);
}

}  // namespace internal

namespace {

// A 64-bit Windows has the 32-bit system folder beside the 64-bit one.
const bool g_Wow64Registered = [] {
  internal::OnWow64Process([] {
    System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    PlacePath(system.machine, kWindowsFolder + u"\\SysWOW64", kFolder, "SetWow64Process");
  });
  return true;
}();

// ---- Version resources ---------------------------------------------------------------------

// The block that GetFileVersionInfoW returns is a VS_VERSIONINFO as a version resource holds it:
// a header of three WORDs (the block's length, the value's length, the value's type 0 for
// binary), the key "VS_VERSION_INFO" with its null, padding to a 32-bit boundary, and the
// VS_FIXEDFILEINFO. The model's files carry no string or translation tables.
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
constexpr size_t kVersionHeader = 3 * sizeof(WORD);
constexpr size_t kFixedInfoOffset = (kVersionHeader + sizeof(kVersionKey) + 3) / 4 * 4;
constexpr size_t kVersionBlockSize = kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO);

constexpr DWORD kVosNtWindows32 = 0x00040004;
constexpr DWORD kVftDll = 2;
constexpr DWORD kVsFfiFileFlagsMask = 0x3F;

std::vector<unsigned char> VersionBlock(const VersionResource& version) {
  std::vector<unsigned char> block(kVersionBlockSize, 0);
  WORD header[3] = {static_cast<WORD>(kVersionBlockSize), static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)), 0};
  std::memcpy(block.data(), header, sizeof(header));
  std::memcpy(block.data() + kVersionHeader, kVersionKey, sizeof(kVersionKey));
  VS_FIXEDFILEINFO info{};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwStrucVersion = VS_FFI_STRUCVERSION;
  info.dwFileVersionMS = version.file_ms;
  info.dwFileVersionLS = version.file_ls;
  info.dwProductVersionMS = version.product_ms;
  info.dwProductVersionLS = version.product_ls;
  info.dwFileFlagsMask = kVsFfiFileFlagsMask;
  info.dwFileOS = kVosNtWindows32;
  info.dwFileType = kVftDll;
  std::memcpy(block.data() + kFixedInfoOffset, &info, sizeof(info));
  return block;
}

// Whether a name is looked for on the search path: it names neither a drive nor the root.
bool IsSearched(const wstring& name) {
  if (name.empty() || IsSeparator(name[0])) return false;
  return !(name.size() >= 2 && name[1] == u':' && IsDriveLetter(name[0]));
}

// The folders that LoadLibrary searches for a relative name, in its standard order with safe
// search on: the program's folder, the system folder, the 16-bit system folder, the Windows
// folder, the current directory, then each folder of PATH.
std::vector<wstring> SearchPath(const Machine& machine) {
  std::vector<wstring> folders = {machine.application_folder, kSystemFolder, kWindowsFolder + u"\\System",
                                  kWindowsFolder, machine.current_directory};
  if (const wstring* path = FindVariable(machine, u"PATH")) {
    size_t start = 0;
    while (start <= path->size()) {
      size_t end = path->find(u';', start);
      if (end == wstring::npos) end = path->size();
      if (end > start) folders.push_back(path->substr(start, end - start));
      start = end + 1;
    }
  }
  return folders;
}

// Finds a module file as the loader does: a relative name in the folders of the search path, the
// first that holds it as a file (a folder of that name is passed over); any other name as it is.
// A relative name found nowhere is ERROR_FILE_NOT_FOUND, or ERROR_INVALID_NAME when a lookup
// found it no valid name.
const FileEntry* FindModule(const Machine& machine, const wstring& name, DWORD* error) {
  if (!IsSearched(name)) return Find(machine, name, error);
  *error = ERROR_FILE_NOT_FOUND;
  for (const wstring& folder : SearchPath(machine)) {
    DWORD lookup = ERROR_SUCCESS;
    const FileEntry* entry = Find(machine, folder + u"\\" + name, &lookup);
    if (entry != nullptr && !entry->folder) return entry;
    if (lookup == ERROR_INVALID_NAME) *error = lookup;
  }
  return nullptr;
}

// Finds a file's version resource: the file's entry, or the error that the version functions
// report (a missing file as the file functions do, a folder as access denied, since it cannot be
// opened as a file, a file without one as ERROR_RESOURCE_TYPE_NOT_FOUND).
std::optional<VersionResource> FindVersion(const Machine& machine, LPCWSTR file_name, DWORD* error) {
  if (file_name == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  const FileEntry* entry = FindModule(machine, file_name, error);
  if (entry == nullptr) return std::nullopt;
  if (entry->folder) {
    *error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  if (!entry->version) {
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return std::nullopt;
  }
  return entry->version;
}

}  // namespace

// ---- Control ---------------------------------------------------------------------------------

namespace {

// Makes the folder that `path` names, with its ancestors, and gives its full path without a
// trailing separator; false, said as unsupported, when no folder can stand there.
bool MakeFolder(Machine& machine, const wstring& path, const char* caller, wstring* full) {
  if (FullPath(path, machine.current_directory, full) != ERROR_SUCCESS) {
    Unsupported(std::string(caller) + ": not a valid path: " + Narrow(path));
    return false;
  }
  if (full->size() > 3 && full->back() == u'\\') full->pop_back();
  return PlacePath(machine, *full, kFolder, caller);
}

}  // namespace

void SetCurrentDirectory(const wstring& path) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  wstring full;
  if (MakeFolder(system.machine, path, "SetCurrentDirectory", &full)) system.machine.current_directory = full;
}

void SetApplicationFolder(const wstring& path) {
  if (path.size() < 3 || path[1] != u':' || !IsSeparator(path[2])) {
    Unsupported("SetApplicationFolder: not a full path: " + Narrow(path));
    return;
  }
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  wstring full;
  if (MakeFolder(system.machine, path, "SetApplicationFolder", &full)) system.machine.application_folder = full;
}

void AddFolder(const wstring& path) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  PlacePath(system.machine, path, kFolder, "AddFolder");
}

void AddFile(const wstring& path) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  PlacePath(system.machine, path, FileEntry{}, "AddFile");
}

void AddVersionedFile(const wstring& path, DWORD product_ms, DWORD product_ls, DWORD file_ms,
                      DWORD file_ls) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  FileEntry file;
  file.version = VersionResource{product_ms, product_ls, file_ms, file_ls};
  PlacePath(system.machine, path, file, "AddVersionedFile");
}

// Removes a file, or a folder with everything in it.
void RemoveFile(const wstring& path) {
  System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  wstring canonical;
  if (Canonicalize(path, system.machine.current_directory, &canonical) != ERROR_SUCCESS) {
    Unsupported("RemoveFile: not a valid path: " + Narrow(path));
    return;
  }
  auto& files = system.machine.files;
  wstring inside = IsRoot(canonical) ? canonical : canonical + u'\\';
  files.erase(canonical);
  for (auto it = files.lower_bound(inside); it != files.end() && it->first.compare(0, inside.size(), inside) == 0;)
    it = files.erase(it);
}

}  // namespace model

using model::GetSystem;
using model::internal::Fault;

// ---- Files ---------------------------------------------------------------------------------

DWORD GetFileAttributesW(LPCWSTR file_name) {
  int32_t error = 0;
  if (Fault("GetFileAttributesW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (file_name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  model::System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  DWORD lookup = ERROR_SUCCESS;
  bool ends_in_separator = false;
  const model::FileEntry* entry = model::Find(system.machine, file_name, &lookup, &ends_in_separator);
  if (entry == nullptr) {
    SetLastError(lookup);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (entry->folder) return FILE_ATTRIBUTE_DIRECTORY;
  // A file named with a trailing separator is asked for as a folder, which it is not.
  if (ends_in_separator) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  return FILE_ATTRIBUTE_NORMAL;
}

namespace {

// Copies `text` out the way the path functions do: its length without the null when it fits,
// otherwise the size the buffer needs with the null, the buffer left as it was.
DWORD CopyPathOut(const model::wstring& text, LPWSTR buffer, DWORD size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, text.c_str(), needed * sizeof(WCHAR));
  return needed - 1;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR file_name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  int32_t error = 0;
  if (Fault("GetFullPathNameW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  if (file_name == nullptr || *file_name == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  model::wstring full;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    if (DWORD failure = model::FullPath(file_name, system.machine.current_directory, &full)) {
      SetLastError(failure);
      return 0;
    }
  }
  DWORD copied = CopyPathOut(full, buffer, size);
  if (copied < full.size() + 1 && file_part) {
    // The last component, or none for a path that ends in a separator.
    size_t last = full.rfind(u'\\');
    *file_part = last + 1 < full.size() ? buffer + last + 1 : nullptr;
  }
  return copied;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  int32_t error = 0;
  if (Fault("GetSystemDirectoryW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  return CopyPathOut(model::kSystemFolder, buffer, size);
}

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) {
  int32_t error = 0;
  if (Fault("GetSystemWindowsDirectoryW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  return CopyPathOut(model::kWindowsFolder, buffer, size);
}

// ---- Version resources -----------------------------------------------------------------------

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
  int32_t error = 0;
  if (handle) *handle = 0;
  if (Fault("GetFileVersionInfoSizeW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  model::System& system = GetSystem();
  std::lock_guard<std::mutex> lock(system.mutex);
  DWORD lookup = ERROR_SUCCESS;
  if (!model::FindVersion(system.machine, file_name, &lookup)) {
    SetLastError(lookup);
    return 0;
  }
  return static_cast<DWORD>(model::kVersionBlockSize);
}

// A buffer smaller than the version information gets as much of it as fits: Windows truncates
// the information to the buffer's size and still succeeds. The model then also writes the
// truncated length into the block's header, so that VerQueryValueW on such a block finds that
// the fixed information is not all there instead of reading past the buffer.
BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD size, LPVOID data) {
  int32_t error = 0;
  if (Fault("GetFileVersionInfoW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<model::VersionResource> version;
  {
    model::System& system = GetSystem();
    std::lock_guard<std::mutex> lock(system.mutex);
    DWORD lookup = ERROR_SUCCESS;
    version = model::FindVersion(system.machine, file_name, &lookup);
    if (!version) {
      SetLastError(lookup);
      return FALSE;
    }
  }
  std::vector<unsigned char> block = model::VersionBlock(*version);
  size_t copied = std::min<size_t>(size, block.size());
  if (copied >= sizeof(WORD)) {
    WORD length = static_cast<WORD>(copied);
    std::memcpy(block.data(), &length, sizeof(length));
  }
  std::memcpy(data, block.data(), copied);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
  int32_t error = 0;
  if (Fault("VerQueryValueW", &error)) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(sub_block[0] == u'\\' && sub_block[1] == 0)) {
    model::Unsupported("VerQueryValueW: sub-blocks other than the root (string and translation tables)");
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The block's own length comes first, so that a truncated block is not read past its end.
  const auto* bytes = static_cast<const unsigned char*>(block);
  WORD block_length = 0;
  std::memcpy(&block_length, bytes, sizeof(block_length));
  if (block_length < model::kVersionBlockSize) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  WORD value_length = 0;
  std::memcpy(&value_length, bytes + sizeof(WORD), sizeof(value_length));
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, bytes + model::kFixedInfoOffset, sizeof(info));
  if (value_length != sizeof(VS_FIXEDFILEINFO) ||
      std::memcmp(bytes + model::kVersionHeader, model::kVersionKey, sizeof(model::kVersionKey)) != 0 ||
      info.dwSignature != VS_FFI_SIGNATURE) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<unsigned char*>(bytes + model::kFixedInfoOffset);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
