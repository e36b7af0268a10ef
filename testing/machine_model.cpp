// The machine fixture on the model: every Machine is a fresh model with the audio service and the
// fake APO component in its class table.
#ifndef _WIN32

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/model/model.h"
#include "testing/machine_impl.h"
#include "testing/wait.h"

namespace ostrel_testing {

namespace {

// The library's threads that nobody joins (a preset registration after a device arrival) must be
// gone before the model is thrown away under them.
void WaitForModelThreads() {
  if (!WaitUntil([] { return model::GetCounts().running_threads == 0; }, std::chrono::seconds(5),
                 std::chrono::milliseconds(5)))
    ReportMachineProblem("threads of the model still run after 5 s; resetting anyway");
}

}  // namespace

bool Machine::Is64BitWindows() {
  const char* windows = std::getenv("OSTREL_MODEL_WINDOWS");
  return windows == nullptr || std::strcmp(windows, "32") != 0;
}

Machine::Machine() : m_Impl(new Impl) {
  m_Impl->audio = {AudioService_Reset,      AudioService_AddEndpoint, AudioService_RemoveEndpoint,
                   AudioService_SetState,   AudioService_SetDefault,  AudioService_SetProperty,
                   AudioService_WaitIdle,   AudioService_Fail,        AudioService_LiveObjects,
                   AudioService_Shutdown,   AudioService_AnnounceArrival,
                   AudioService_RegisteredClient, AudioService_TakeProblems};
  m_Impl->apo = {FakeApo_Reset,     FakeApo_AddEndpoint, FakeApo_SetHeadset,
                 FakeApo_Fail,      FakeApo_Outstanding, FakeApo_Unregister,
                 FakeApo_UseWindow, FakeApo_Window,      FakeApo_WindowMessages,
                 FakeApo_Calls};
  AudioService_Shutdown();
  WaitForModelThreads();
  model::Reset();
  model::SetWow64Process(Is64BitWindows());
  AudioService_Reset();
  FakeApo_Reset();
  m_Impl->at_start = Held();
}

Machine::~Machine() {
  AudioService_Shutdown();
  WaitForModelThreads();
  ReportLeftOpen(m_Impl->at_start, Held());
  AudioService_Reset();
  model::Reset();
  delete m_Impl;
}

bool Machine::IsModel() { return true; }

void Machine::RemoveApo() { FakeApo_Unregister(); }

bool Machine::SetOsVersion(DWORD major, DWORD minor, WORD service_pack_major, WORD service_pack_minor) {
  model::SetOsVersion(major, minor, service_pack_major, service_pack_minor);
  return true;
}

bool Machine::DenyKeyAccess(HKEY root, const String& path, REGSAM rights) {
  return model::DenyKeyAccess(root, path, KEY_WOW64_64KEY, rights);
}

bool Machine::SetCommonAppData(const String& path, bool make_folder) {
  model::SetCommonAppDataFolder(path);
  if (make_folder) return CommonAppData() == path;
  model::RemoveFile(path);
  return true;
}

bool Machine::AddFile(const String& path) {
  model::AddFile(path);
  return true;
}

bool Machine::AddFolder(const String& path) {
  model::AddFolder(path);
  return true;
}

bool Machine::AddServerFile(const String& path, bool has_version, WORD major, WORD minor, WORD build,
                            WORD revision) {
  if (has_version) {
    model::AddVersionedFile(path, static_cast<DWORD>(major) << 16 | minor,
                            static_cast<DWORD>(build) << 16 | revision);
  } else {
    model::AddFile(path);
  }
  return true;
}

bool Machine::ChangeCurrentDirectory(const String& path) {
  model::SetCurrentDirectory(path);
  return true;
}

String Machine::ProcessSystemFolder() {
  return Is64BitWindows() ? TEXT("C:\\Windows\\SysWOW64") : TEXT("C:\\Windows\\System32");
}

Holdings Machine::Held() const {
  model::Counts counts = model::GetCounts();
  Holdings held;
  held.open_keys = counts.open_keys;
  held.open_handles = counts.open_handles;
  held.com_objects = counts.com_objects;
  held.cotaskmem_blocks = counts.cotaskmem_blocks;
  held.bstrs = counts.bstrs;
  return held;
}

}  // namespace ostrel_testing

#endif  // !_WIN32
