// The machine fixture on Windows (run under Wine in the test run's own prefix): the test keys are
// deleted afresh, the audio service and the fake APO component are registered as in-process COM
// servers (the DLLs next to the test program) and driven through the functions they export.
#ifdef _WIN32

#include <aclapi.h>

#include <cstdlib>

#include "testing/com_server.h"
#include "testing/machine_impl.h"
#include "testing/names.h"
#include "testing/native_view.h"
#include "testing/text.h"

namespace ostrel_testing {

namespace {

// What a test may have left behind, and what the machine starts without: these trees under
// HKEY_LOCAL_MACHINE, and the APO component's class registration (names::kApoServerKey).
constexpr const WCHAR* kMachineTrees[] = {
    L"Software\\Zelvar Labs",
    L"Software\\IDT",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio",
};

String ProgramFolder() {
  WCHAR path[MAX_PATH] = {};
  DWORD chars = GetModuleFileNameW(nullptr, path, MAX_PATH);
  String folder(path, chars);
  size_t slash = folder.find_last_of(L"\\/");
  return slash == String::npos ? String() : folder.substr(0, slash + 1);
}

// Loaded once for the process and never freed: COM loads the same DLL, so the state behind the
// control functions is the state of the objects that CoCreateInstance makes.
HMODULE Server(const String& path) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    ReportMachineProblem("cannot load " + Narrow(path) + " (error " + std::to_string(GetLastError()) + ")");
    std::abort();
  }
  return module;
}

template <typename Function>
void Find(HMODULE module, const char* name, Function* function) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) {
    ReportMachineProblem(std::string("a fake COM server does not export ") + name);
    std::abort();
  }
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

struct Servers {
  String audio_path;
  String apo_path;
  AudioServiceControl audio;
  FakeApoControl apo;
};

const Servers& TheServers() {
  static const Servers servers = [] {
    Servers loaded;
    const String folder = ProgramFolder();
    loaded.audio_path = folder + L"ostrel_fake_audio.dll";
    loaded.apo_path = folder + L"ostrel_fake_apo.dll";
    HMODULE audio = Server(loaded.audio_path);
    Find(audio, "AudioService_Reset", &loaded.audio.reset);
    Find(audio, "AudioService_AddEndpoint", &loaded.audio.add_endpoint);
    Find(audio, "AudioService_AnnounceArrival", &loaded.audio.announce_arrival);
    Find(audio, "AudioService_RemoveEndpoint", &loaded.audio.remove_endpoint);
    Find(audio, "AudioService_SetState", &loaded.audio.set_state);
    Find(audio, "AudioService_SetDefault", &loaded.audio.set_default);
    Find(audio, "AudioService_SetProperty", &loaded.audio.set_property);
    Find(audio, "AudioService_WaitIdle", &loaded.audio.wait_idle);
    Find(audio, "AudioService_Fail", &loaded.audio.fail);
    Find(audio, "AudioService_LiveObjects", &loaded.audio.live_objects);
    Find(audio, "AudioService_Shutdown", &loaded.audio.shutdown);
    Find(audio, "AudioService_RegisteredClient", &loaded.audio.registered_client);
    Find(audio, "AudioService_TakeProblems", &loaded.audio.take_problems);
    HMODULE apo = Server(loaded.apo_path);
    Find(apo, "FakeApo_Reset", &loaded.apo.reset);
    Find(apo, "FakeApo_AddEndpoint", &loaded.apo.add_endpoint);
    Find(apo, "FakeApo_SetHeadset", &loaded.apo.set_headset);
    Find(apo, "FakeApo_Fail", &loaded.apo.fail);
    Find(apo, "FakeApo_Outstanding", &loaded.apo.outstanding);
    Find(apo, "FakeApo_Unregister", &loaded.apo.unregister);
    Find(apo, "FakeApo_UseWindow", &loaded.apo.use_window);
    Find(apo, "FakeApo_Window", &loaded.apo.window);
    Find(apo, "FakeApo_WindowMessages", &loaded.apo.window_messages);
    Find(apo, "FakeApo_Calls", &loaded.apo.calls);
    return loaded;
  }();
  return servers;
}

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

// A path as this process must spell it to reach the file that `path` names on the machine: a
// 32-bit process on 64-bit Windows sees its System32 redirected to the 32-bit SysWOW64 and
// reaches the real System32 through Sysnative.
String ReachablePath(const String& path) {
  if (!Machine::Is64BitWindows()) return path;
  WCHAR system[MAX_PATH] = {};
  WCHAR windows[MAX_PATH] = {};
  UINT system_chars = GetSystemDirectoryW(system, MAX_PATH);
  UINT windows_chars = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (system_chars == 0 || system_chars >= MAX_PATH || windows_chars == 0 || windows_chars >= MAX_PATH)
    return path;
  if (path.size() < system_chars || (path.size() > system_chars && !IsSeparator(path[system_chars])) ||
      CompareStringOrdinal(path.c_str(), static_cast<int>(system_chars), system, static_cast<int>(system_chars),
                           TRUE) != CSTR_EQUAL)
    return path;
  return String(windows, windows_chars) + L"\\Sysnative" + path.substr(system_chars);
}

bool IsFolder(const String& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Machine::Machine() : m_Impl(new Impl) {
  const Servers& servers = TheServers();
  m_Impl->audio = servers.audio;
  m_Impl->apo = servers.apo;
  m_Impl->audio.shutdown();
  // In both views: the audio stack's data lives in the native one, and a test may have put some in
  // the process's own view to show that nothing reads it there.
  for (REGSAM view : {REGSAM{0}, kNativeView}) {
    for (const WCHAR* tree : kMachineTrees) DeleteTreeInView(HKEY_LOCAL_MACHINE, tree, view);
    DeleteTreeInView(HKEY_CLASSES_ROOT, names::kApoServerKey, view);
  }
  if (!RegisterInprocServer(names::kDeviceEnumeratorClassKey, servers.audio_path) ||
      !RegisterInprocServer(names::kApoSystemClassKey, servers.apo_path))
    ReportMachineProblem("cannot register the fake COM servers in HKEY_CLASSES_ROOT");
  m_Impl->audio.reset();
  m_Impl->apo.reset();
}

Machine::~Machine() {
  m_Impl->audio.shutdown();
  // On the model the service's complaints reach the test as they are made; here they are lines
  // on stderr, which fail nothing by themselves.
  if (const long problems = m_Impl->audio.take_problems())
    ReportToTheTest("the audio service reported " + std::to_string(problems) + " problem(s), on stderr above");
  m_Impl->audio.reset();
  for (auto undo = m_Impl->undo.rbegin(); undo != m_Impl->undo.rend(); ++undo) (*undo)();
  if (!m_Impl->old_current_directory.empty()) SetCurrentDirectoryW(m_Impl->old_current_directory.c_str());
  for (auto file = m_Impl->created_files.rbegin(); file != m_Impl->created_files.rend(); ++file)
    DeleteFileW(file->c_str());
  for (auto folder = m_Impl->created_folders.rbegin(); folder != m_Impl->created_folders.rend(); ++folder)
    RemoveDirectoryW(folder->c_str());
  delete m_Impl;
}

bool Machine::IsModel() { return false; }

bool Machine::Is64BitWindows() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void Machine::RemoveApo() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, names::kApoSystemClassKey.c_str());
  m_Impl->apo.unregister();
}

namespace {

// A key of the audio stack's view opened with the rights to read and change its security. A key
// that is gone is said only when `gone_is_a_problem`.
HKEY OpenForSecurity(HKEY root, const String& path, bool gone_is_a_problem = true) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC | kNativeView, &key);
  if (status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND && !gone_is_a_problem) return nullptr;
    ReportMachineProblem("cannot open " + Narrow(path) + " for its security (error " + std::to_string(status) + ")");
    return nullptr;
  }
  return key;
}

}  // namespace

bool Machine::DenyKeyAccess(HKEY root, const String& path, REGSAM rights) {
  HKEY key = OpenForSecurity(root, path);
  if (key == nullptr) return false;
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR old_security = nullptr;
  DWORD error = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                                nullptr, &old_security);
  // Everyone, by its SID: the account's name depends on the system's language.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (error == ERROR_SUCCESS &&
      !AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    error = GetLastError();
  PACL new_dacl = nullptr;
  if (error == ERROR_SUCCESS) {
    EXPLICIT_ACCESSW deny = {};
    deny.grfAccessPermissions = rights;
    deny.grfAccessMode = DENY_ACCESS;
    deny.grfInheritance = NO_INHERITANCE;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    deny.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    error = SetEntriesInAclW(1, &deny, old_dacl, &new_dacl);
  }
  if (error == ERROR_SUCCESS)
    error = SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
  if (new_dacl) LocalFree(new_dacl);
  if (everyone) FreeSid(everyone);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) {
    if (old_security) LocalFree(old_security);
    ReportMachineProblem("cannot deny access to " + Narrow(path) + " (error " + std::to_string(error) + ")");
    return false;
  }
  // The old list lies inside the old security descriptor, which is kept until it is put back. A
  // test may have deleted the key meanwhile (deleting needs no right that is denied here).
  m_Impl->undo.push_back([root, path, old_dacl, old_security] {
    if (HKEY restored = OpenForSecurity(root, path, false)) {
      SetSecurityInfo(restored, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, old_dacl, nullptr);
      RegCloseKey(restored);
    }
    LocalFree(old_security);
  });
  return true;
}

namespace {

// Where the shell keeps the machine's folders: the setting, and the folders as last worked out.
constexpr const WCHAR* kShellFolderKeys[] = {
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
};
constexpr const WCHAR* kCommonAppDataValue = L"Common AppData";

}  // namespace

bool Machine::SetCommonAppData(const String& path, bool make_folder) {
  if (path.size() >= MAX_PATH || (make_folder && !AddFolder(path))) return false;
  for (const WCHAR* where : kShellFolderKeys) {
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, where, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      ReportMachineProblem("cannot open the shell's folders (error " + std::to_string(status) + ")");
      return false;
    }
    // What the value held, to be put back; none when there was no value.
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    std::vector<BYTE> old;
    bool existed = RegQueryValueExW(key, kCommonAppDataValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS;
    if (existed) {
      old.resize(bytes);
      existed = RegQueryValueExW(key, kCommonAppDataValue, nullptr, &type, old.data(), &bytes) == ERROR_SUCCESS;
      old.resize(bytes);
    }
    const DWORD new_type = where == kShellFolderKeys[0] ? REG_EXPAND_SZ : REG_SZ;
    status = RegSetValueExW(key, kCommonAppDataValue, 0, new_type, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      ReportMachineProblem("cannot set the shell's common application data folder (error " + std::to_string(status) + ")");
      return false;
    }
    m_Impl->undo.push_back([where, existed, type, old] {
      HKEY restored = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, where, 0, KEY_SET_VALUE, &restored) != ERROR_SUCCESS) return;
      if (existed)
        RegSetValueExW(restored, kCommonAppDataValue, 0, type, old.data(), static_cast<DWORD>(old.size()));
      else
        RegDeleteValueW(restored, kCommonAppDataValue);
      RegCloseKey(restored);
    });
  }
  return !make_folder || CommonAppData() == path;
}

// Wine reads the version it reports at process start; a test cannot change it.
bool Machine::SetOsVersion(DWORD, DWORD, WORD, WORD) { return false; }

bool Machine::AddFolder(const String& wanted) {
  const String path = ReachablePath(wanted);
  // Every ancestor after the drive ("C:\"), then the folder itself.
  for (size_t at = 3; at <= path.size(); ++at) {
    if (at < path.size() && !IsSeparator(path[at])) continue;
    String prefix = path.substr(0, at);
    if (IsFolder(prefix)) continue;
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      ReportMachineProblem("CreateDirectoryW failed (error " + std::to_string(GetLastError()) + ")");
      return false;
    }
    m_Impl->created_folders.push_back(prefix);
  }
  return IsFolder(path);
}

bool Machine::AddFile(const String& wanted) {
  const String path = ReachablePath(wanted);
  size_t slash = path.find_last_of(L"\\/");
  if (slash != String::npos && slash > 2 && !AddFolder(path.substr(0, slash))) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(file);
  m_Impl->created_files.push_back(path);
  return true;
}

// The test build makes one stand-in DLL per version that a test asks for (testing/apo_server/);
// the fixture copies the matching one, so the version resource read is a real one.
bool Machine::AddServerFile(const String& wanted, bool has_version, WORD major, WORD minor, WORD build,
                            WORD revision) {
  struct Prebuilt {
    WORD major, minor, build, revision;
    const WCHAR* file;
  };
  static constexpr Prebuilt kVersioned[] = {
      {3, 0, 77, 5, L"ostrel_apo_server_3_0_77_5.dll"},
      {3, 1, 0, 0, L"ostrel_apo_server_3_1_0_0.dll"},
  };
  const WCHAR* source = nullptr;
  if (!has_version) {
    source = L"ostrel_apo_server_unversioned.dll";
  } else {
    for (const Prebuilt& prebuilt : kVersioned)
      if (prebuilt.major == major && prebuilt.minor == minor && prebuilt.build == build &&
          prebuilt.revision == revision)
        source = prebuilt.file;
  }
  if (source == nullptr) {
    ReportMachineProblem("no server file of version " + std::to_string(major) + "." +
                         std::to_string(minor) + "." + std::to_string(build) + "." +
                         std::to_string(revision) + " is built");
    return false;
  }

  const String path = ReachablePath(wanted);
  size_t slash = path.find_last_of(L"\\/");
  if (slash != String::npos && slash > 2 && !AddFolder(path.substr(0, slash))) return false;
  const bool existed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!CopyFileW((ProgramFolder() + source).c_str(), path.c_str(), FALSE)) {
    ReportMachineProblem("CopyFileW of the server file failed (error " +
                         std::to_string(GetLastError()) + ")");
    return false;
  }
  if (!existed) m_Impl->created_files.push_back(path);
  return true;
}

bool Machine::ChangeCurrentDirectory(const String& path) {
  if (!AddFolder(path)) return false;
  if (m_Impl->old_current_directory.empty()) {
    WCHAR old[MAX_PATH] = {};
    DWORD chars = GetCurrentDirectoryW(MAX_PATH, old);
    if (chars == 0 || chars >= MAX_PATH) return false;
    m_Impl->old_current_directory.assign(old, chars);
  }
  return SetCurrentDirectoryW(ReachablePath(path).c_str()) != FALSE;
}

String Machine::ProcessSystemFolder() {
  WCHAR windows[MAX_PATH] = {};
  UINT chars = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (chars == 0 || chars >= MAX_PATH) return String();
  return String(windows, chars) + (Is64BitWindows() ? L"\\SysWOW64" : L"\\System32");
}

Holdings Machine::Held() const {
  Holdings held;
  held.open_keys = -1;
  held.open_handles = -1;
  held.com_objects = m_Impl->audio.live_objects() + m_Impl->apo.outstanding();
  held.cotaskmem_blocks = -1;
  held.bstrs = -1;
  return held;
}

}  // namespace ostrel_testing

#endif  // _WIN32
