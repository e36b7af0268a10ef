// The machine fixture on Windows (run under Wine in the test run's own prefix): the test keys are
// deleted afresh, the audio service and the fake APO component are registered as in-process COM
// servers (the DLLs next to the test program) and driven through the functions they export.
#ifdef _WIN32

#include <cstdlib>

#include "testing/machine_impl.h"

namespace ostrel_testing {

namespace {

constexpr const WCHAR* kAudioServerKey = L"CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}";
constexpr const WCHAR* kApoServerKey = L"CLSID\\{FCDE348C-3789-43E4-B80D-BED94FBB02B8}";

// What a test may have left behind, and what the machine starts without.
constexpr const WCHAR* kMachineTrees[] = {
    L"Software\\Zelvar Labs",
    L"Software\\IDT",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio",
};
constexpr const WCHAR* kClassTrees[] = {
    L"CLSID\\{0d490185-0ef5-4e25-9994-ef95218a851c}",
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
    std::string narrow;
    for (WCHAR c : path) narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
    ReportMachineProblem("cannot load " + narrow + " (error " + std::to_string(GetLastError()) + ")");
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

bool RegisterServer(const WCHAR* class_key, const String& path) {
  HKEY key = nullptr;
  String server_key = String(class_key) + L"\\InprocServer32";
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, server_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const String model = L"Both";
  bool done =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS &&
      RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                     static_cast<DWORD>((model.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return done;
}

struct Servers {
  String audio_path;
  String apo_path;
  AudioControl audio;
  ApoControl apo;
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
    HMODULE apo = Server(loaded.apo_path);
    Find(apo, "FakeApo_Reset", &loaded.apo.reset);
    Find(apo, "FakeApo_AddEndpoint", &loaded.apo.add_endpoint);
    Find(apo, "FakeApo_SetHeadset", &loaded.apo.set_headset);
    Find(apo, "FakeApo_Fail", &loaded.apo.fail);
    Find(apo, "FakeApo_Outstanding", &loaded.apo.outstanding);
    Find(apo, "FakeApo_Unregister", &loaded.apo.unregister);
    return loaded;
  }();
  return servers;
}

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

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
  for (const WCHAR* tree : kMachineTrees) RegDeleteTreeW(HKEY_LOCAL_MACHINE, tree);
  for (const WCHAR* tree : kClassTrees) RegDeleteTreeW(HKEY_CLASSES_ROOT, tree);
  if (!RegisterServer(kAudioServerKey, servers.audio_path) || !RegisterServer(kApoServerKey, servers.apo_path))
    ReportMachineProblem("cannot register the fake COM servers in HKEY_CLASSES_ROOT");
  m_Impl->audio.reset();
  m_Impl->apo.reset();
}

Machine::~Machine() {
  m_Impl->audio.shutdown();
  m_Impl->audio.reset();
  for (auto file = m_Impl->created_files.rbegin(); file != m_Impl->created_files.rend(); ++file)
    DeleteFileW(file->c_str());
  for (auto folder = m_Impl->created_folders.rbegin(); folder != m_Impl->created_folders.rend(); ++folder)
    RemoveDirectoryW(folder->c_str());
  delete m_Impl;
}

bool Machine::IsModel() { return false; }

void Machine::RemoveApo() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kApoServerKey);
  m_Impl->apo.unregister();
}

// Wine reads the version it reports at process start; a test cannot change it.
bool Machine::SetOsVersion(DWORD, DWORD, WORD, WORD) { return false; }

bool Machine::AddFolder(const String& path) {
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

bool Machine::AddFile(const String& path) {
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
bool Machine::AddServerFile(const String& path, bool has_version, WORD major, WORD minor, WORD build,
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
