// A C++ host built by a mingw-w64 compiler of the win32 thread model, whose C++ library has no
// std::mutex, std::thread or std::condition_variable: the C++ classes of <ostrel/Ostrel.h>, the
// service's callbacks from the library's threads, the queries, and the trace listener set,
// replaced and cleared, with the host's own waits written with the platform's primitives. It
// prints one line per check that failed and ends with "N checks failed".
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/Ostrel.h>

#include "testing/c_machine/c_machine.h"

#if defined(_GLIBCXX_HAS_GTHREADS)
#  error "this host is for a compiler whose C++ library has no threads (i686-w64-mingw32-g++-win32)"
#endif

namespace {

int g_Failures = 0;

void Check(bool holds, const char* what) {
  if (holds) return;
  ++g_Failures;
  std::printf("check failed: %s\n", what);
}

Ostrel::String Widen(const std::string& ascii) { return Ostrel::String(ascii.begin(), ascii.end()); }
std::string Narrow(const Ostrel::String& text) { return std::string(text.begin(), text.end()); }

const std::string kGuid = "{6D2B4F80-3C1E-4A5B-9D7F-0E1A2B3C4D5F}";
const std::string kDeviceId = "{0.0.0.00000000}." + kGuid;
const std::string kApoPath = "Software\\Zelvar Labs\\APO\\" + kGuid;
const std::string kArriving = "{7C8B7A65-4D3E-4F2A-8B1C-0D9E8F7A6B5D}";

// What the library's threads tell the host, kept under a lock of the platform's.
class Recorder {
 public:
  Recorder() { InitializeSRWLock(&m_Lock); }
  void Add(std::string line) {
    AcquireSRWLockExclusive(&m_Lock);
    m_Lines.push_back(std::move(line));
    ReleaseSRWLockExclusive(&m_Lock);
  }
  std::vector<std::string> Lines() {
    AcquireSRWLockShared(&m_Lock);
    std::vector<std::string> lines = m_Lines;
    ReleaseSRWLockShared(&m_Lock);
    return lines;
  }
  bool Has(const std::string& wanted) {
    for (const std::string& line : Lines())
      if (line == wanted) return true;
    return false;
  }
  // Polls for at most five seconds.
  bool WaitFor(size_t count) {
    for (int waited = 0; waited < 5000 && Lines().size() < count; waited += 10) Sleep(10);
    return Lines().size() >= count;
  }
  bool WaitForLine(const std::string& wanted) {
    for (int waited = 0; waited < 5000 && !Has(wanted); waited += 10) Sleep(10);
    return Has(wanted);
  }

 private:
  SRWLOCK m_Lock;
  std::vector<std::string> m_Lines;
};

class Host : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const Ostrel::String& device_id) override { calls.Add("default " + Narrow(device_id)); }
  void SpeakerTypeChangedInRegistry(const Ostrel::String& reg_path, Ostrel::FormFactor form_factor) override {
    calls.Add("speaker " + Narrow(reg_path) + " " + std::to_string(form_factor));
  }
  void DeviceAdded(const Ostrel::String& device_id) override { calls.Add("added " + Narrow(device_id)); }
  Recorder calls;
};

void Receive(const Ostrel::String& text, void* context) { static_cast<Recorder*>(context)->Add(Narrow(text)); }

void Run(c_machine* machine) {
  const std::string render = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
  const std::string reg =
      "Windows Registry Editor Version 5.00\n\n"
      "[" + render + kGuid + "\\Properties]\n"
      "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211\"\n"
      "[" + render + kGuid + "\\FxProperties]\n\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\" + kApoPath + "]\n\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000001\n";
  Check(c_machine_load_reg(machine, reg.c_str()) == 1, "the machine was set up");
  c_machine_add_render_endpoint(machine, kGuid.c_str(), 0);

  // A first listener, replaced by a second before anything is sent: the first hears nothing.
  auto unheard = std::make_unique<Recorder>();
  Ostrel::SetTraceListener(&Receive, unheard.get());
  Recorder traces;
  Ostrel::SetTraceListener(&Receive, &traces);
  unheard.reset();  // no call of it runs or can start any more

  Ostrel::AudioSupport support;
  Check(support.GetEndpointGuidFromAPOEndpoint(Widen(kApoPath)) == Widen(kGuid), "the settings path names the endpoint");
  Check(support.IsVendorID(Widen(kApoPath), Widen("VEN_14F1")), "the vendor test finds the codec");
  Check(support.GetEndpointFormFactor(Widen(kDeviceId)) == Ostrel::kFF_InternalSpeakers,
        "the device's form factor is internal speakers");
  support.Dispose();
  Check(!support.IsVendorID(Widen(kApoPath), Widen("VEN_14F1")), "after Dispose the vendor test answers false");

  auto host = std::make_shared<Host>();
  {
    Ostrel::AudioNotify service(host, Widen(kApoPath), true, false);
    Check(service.RegistryPath() == Widen(kApoPath), "RegistryPath is the path given");
    Check(c_machine_set_default_render_endpoint(machine, 0, kDeviceId.c_str()) == 1, "the default was set");
    Check(host->calls.WaitFor(1), "the default change reached the host");
    c_machine_add_render_endpoint(machine, kArriving.c_str(), 1);
    Check(host->calls.WaitFor(2), "the arrival reached the host");
    Check(service.IsDefaultEndpoint(Widen(kGuid)) == 1, "the endpoint is the console default");
    Check(service.GetEndpointFormFactor(Widen(kApoPath)) == Ostrel::kFF_InternalSpeakers,
          "the service's own form factor comes from the driver's flags");
    const std::string apo_change = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + kApoPath +
                                   "]\n\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000002\n";
    Check(c_machine_load_reg(machine, apo_change.c_str()) == 1, "the APO's value was written");
    Check(host->calls.WaitFor(3), "the speaker-type change reached the host");
    Check(traces.WaitForLine("InitRegistry for device {0.0.0.00000000}." + kArriving),
          "the arrival was provisioned on the library's thread");
    service.ShutdownNotifications();
  }
  Check(c_machine_set_default_render_endpoint(machine, 1, kDeviceId.c_str()) == 1, "the default was set again");
  Check(c_machine_wait_for_notifications(machine) == 1, "the notifications were delivered");
  const std::vector<std::string> calls = host->calls.Lines();
  Check(calls.size() == 3, "nothing reached the host after the release");
  Check(calls.size() >= 1 && calls[0] == "default " + kDeviceId, "the first call told the new default");
  Check(calls.size() >= 2 && calls[1] == "added {0.0.0.00000000}." + kArriving, "the second call told the arrival");
  Check(calls.size() >= 3 && calls[2] == "speaker " + kApoPath + " 2", "the third call told headphones");
  Check(host.use_count() == 1, "the service let the callback object go");
  Check(traces.Has("AudioNotify, reg path is " + kApoPath), "the trace listener heard the library");

  // Cleared: the texts of a new service go nowhere.
  Ostrel::SetTraceListener(nullptr, nullptr);
  const size_t heard = traces.Lines().size();
  {
    Ostrel::AudioNotify quiet(host, Widen(kApoPath), false, false);
    quiet.Dispose();
  }
  Check(traces.Lines().size() == heard, "a cleared listener hears nothing more");
}

}  // namespace

int main() {
  c_machine* machine = c_machine_create();
  if (!machine) {
    std::printf("no machine\n");
    return 1;
  }
  Run(machine);
  Check(c_machine_release(machine) == 1, "the machine ended clean");
  std::printf("%d checks failed\n", g_Failures);
  return g_Failures == 0 ? 0 : 1;
}
