// The machine fixture's portable part: the .reg loader, the endpoints through the audio service,
// the APO component through its control functions, and the common application data folder.
#include "testing/machine.h"

#include <climits>
#include <cstdio>

#include "testing/machine_impl.h"
#include "testing/names.h"
#include "testing/reg_loader.h"
#include "testing/text.h"

namespace ostrel_testing {

namespace {

bool Check(bool done, const char* what, const String& device_id) {
  if (!done) ReportMachineProblem(std::string(what) + " failed for " + Narrow(device_id));
  return done;
}

}  // namespace

namespace {
Machine::LeakReporter g_LeakReporter = nullptr;
}  // namespace

void Machine::SetLeakReporter(LeakReporter reporter) { g_LeakReporter = reporter; }

void ReportLeftOpen(const Holdings& at_start, const Holdings& now) {
  if (now == at_start) return;
  std::string message = "left open at the end:";
  auto add = [&](const char* what, long start, long end) {
    if (end != start) message += " " + std::string(what) + " " + std::to_string(end - start);
  };
  add("keys", at_start.open_keys, now.open_keys);
  add("handles", at_start.open_handles, now.open_handles);
  add("COM objects", at_start.com_objects, now.com_objects);
  add("CoTaskMem blocks", at_start.cotaskmem_blocks, now.cotaskmem_blocks);
  add("BSTRs", at_start.bstrs, now.bstrs);
  ReportToTheTest(message);
}

void ReportToTheTest(const std::string& message) {
  if (g_LeakReporter) g_LeakReporter(message);
  else ReportMachineProblem(message);
}

void ReportMachineProblem(const std::string& message) {
  std::fprintf(stderr, "machine fixture: %s\n", message.c_str());
}

bool Machine::LoadReg(const std::string& text) {
  RegLoadError error;
  if (LoadRegText(text, "machine.reg", &error)) {
    m_Impl->load_reg_error.clear();
    return true;
  }
  m_Impl->load_reg_error = FormatRegLoadError(error);
  ReportMachineProblem("LoadReg: " + m_Impl->load_reg_error);
  return false;
}

const std::string& Machine::LoadRegError() const { return m_Impl->load_reg_error; }

String Machine::AddRenderEndpoint(const String& guid, DWORD state, bool notify) {
  String id = names::RenderDeviceId(guid);
  Check(m_Impl->audio.add_endpoint(eRender, guid.c_str(), state, notify) != 0, "AddRenderEndpoint", id);
  return id;
}

String Machine::AddCaptureEndpoint(const String& guid, DWORD state, bool notify) {
  String id = names::CaptureDeviceId(guid);
  Check(m_Impl->audio.add_endpoint(eCapture, guid.c_str(), state, notify) != 0, "AddCaptureEndpoint", id);
  return id;
}

bool Machine::AnnounceArrival(const String& device_id) {
  return Check(m_Impl->audio.announce_arrival(device_id.c_str()) != 0, "AnnounceArrival", device_id);
}

bool Machine::RemoveEndpoint(const String& device_id) {
  return Check(m_Impl->audio.remove_endpoint(device_id.c_str()) != 0, "RemoveEndpoint", device_id);
}

bool Machine::SetEndpointState(const String& device_id, DWORD state) {
  return Check(m_Impl->audio.set_state(device_id.c_str(), state) != 0, "SetEndpointState", device_id);
}

bool Machine::SetDefaultEndpoint(EDataFlow flow, ERole role, const String& device_id) {
  return Check(m_Impl->audio.set_default(flow, role, device_id.empty() ? nullptr : device_id.c_str()) != 0,
               "SetDefaultEndpoint", device_id);
}

bool Machine::SetEndpointProperty(const String& device_id, const PROPERTYKEY& key, DWORD value) {
  return Check(m_Impl->audio.set_property(device_id.c_str(), &key, value) != 0, "SetEndpointProperty",
               device_id);
}

bool Machine::WaitForNotifications(DWORD timeout_ms) { return m_Impl->audio.wait_idle(timeout_ms) != 0; }

bool Machine::FailAudioMethod(const char* method, int n, HRESULT error) {
  return m_Impl->audio.fail(method, n, error) != 0;
}

long Machine::AudioObjects() const { return m_Impl->audio.live_objects(); }

long Machine::TakeAudioProblems() { return m_Impl->audio.take_problems(); }

IMMNotificationClient* Machine::RegisteredClient(size_t index) const {
  if (index > static_cast<size_t>(INT_MAX)) return nullptr;
  return m_Impl->audio.registered_client(static_cast<int>(index));
}

void Machine::SetApoEndpoints(const std::vector<FakeApoEndpoint>& endpoints) {
  m_Impl->apo.reset();
  for (const FakeApoEndpoint& endpoint : endpoints)
    m_Impl->apo.add_endpoint(endpoint.registry_path.c_str(), endpoint.headset, endpoint.has_info4,
                             endpoint.headset_result, endpoint.path_result);
}

void Machine::SetApoHeadset(size_t index, bool headset) {
  m_Impl->apo.set_headset(static_cast<int>(index), headset);
}

bool Machine::FailApoMethod(const char* method, int n, HRESULT error) {
  return m_Impl->apo.fail(method, n, error) != 0;
}

long Machine::ApoOutstandingReferences() const { return m_Impl->apo.outstanding(); }

void Machine::UseApoWindow(bool enabled) { m_Impl->apo.use_window(enabled); }

HWND Machine::ApoWindow(DWORD* thread_id) const { return m_Impl->apo.window(thread_id); }

long Machine::ApoWindowMessages(UINT message) const { return m_Impl->apo.window_messages(message); }

long Machine::ApoCalls(const char* method) const { return m_Impl->apo.calls(method); }

String Machine::CommonAppData() const {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
    ReportMachineProblem("SHGetFolderPathW(CSIDL_COMMON_APPDATA) failed");
    return String();
  }
  String folder(path);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

}  // namespace ostrel_testing
