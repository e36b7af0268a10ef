// A host of another C++ runtime than the library's: every class of the C++ interface, a service's
// callbacks from the library's threads, the queries, the trace listener, and no callback after
// the release. It prints one line per check that failed and ends with "N checks failed".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/Ostrel.h>

#include "testing/c_machine/c_machine.h"

namespace {

int g_Failures = 0;

void Check(bool holds, const char* what) {
  if (holds) return;
  ++g_Failures;
  std::printf("check failed: %s\n", what);
}

Ostrel::String Widen(const std::string& ascii) { return Ostrel::String(ascii.begin(), ascii.end()); }

const std::string kGuid = "{4B2D6F80-1C3E-4A5B-9D7F-0E1A2B3C4D5E}";
const std::string kDeviceId = "{0.0.0.00000000}." + kGuid;
const std::string kApoPath = "Software\\Zelvar Labs\\APO\\" + kGuid;
// An endpoint that arrives while the service runs: its provisioning runs on the library's own
// thread, which ends as Windows ends it.
const std::string kArriving = "{9C8B7A65-4D3E-4F2A-8B1C-0D9E8F7A6B5C}";

class Host : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const Ostrel::String& device_id) override { Add("default " + Narrow(device_id)); }
  void SpeakerTypeChangedInRegistry(const Ostrel::String& reg_path, Ostrel::FormFactor form_factor) override {
    Add("speaker " + Narrow(reg_path) + " " + std::to_string(form_factor));
  }
  void DeviceAdded(const Ostrel::String& device_id) override { Add("added " + Narrow(device_id)); }

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Calls.size() >= count; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Calls;
  }

 private:
  static std::string Narrow(const Ostrel::String& text) { return std::string(text.begin(), text.end()); }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.push_back(std::move(call));
    m_Changed.notify_all();
  }
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<std::string> m_Calls;
};

struct Traces {
  std::mutex lock;
  std::vector<Ostrel::String> texts;
  static void Receive(const Ostrel::String& text, void* context) {
    auto* self = static_cast<Traces*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->texts.push_back(text);
  }
  bool Has(const Ostrel::String& wanted) {
    std::lock_guard<std::mutex> hold(lock);
    for (const Ostrel::String& text : texts)
      if (text == wanted) return true;
    return false;
  }
};

void Run(c_machine* machine) {
  const std::string reg =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + kGuid +
      "\\Properties]\n\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + kGuid +
      "\\FxProperties]\n\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\" + kApoPath + "]\n\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000001\n";
  Check(c_machine_load_reg(machine, reg.c_str()) == 1, "the machine was set up");
  c_machine_add_render_endpoint(machine, kGuid.c_str(), 0);

  Traces traces;
  Ostrel::SetTraceListener(&Traces::Receive, &traces);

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
    Check(host->WaitFor(1), "the default change reached the host");
    c_machine_add_render_endpoint(machine, kArriving.c_str(), 1);
    Check(host->WaitFor(2), "the arrival reached the host");
    Check(service.IsDefaultEndpoint(Widen(kGuid)) == 1, "the endpoint is the console default");
    Check(service.GetEndpointFormFactor(Widen(kApoPath)) == Ostrel::kFF_InternalSpeakers,
          "the service's own form factor comes from the driver's flags");
    const std::string apo_change =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + kApoPath +
        "]\n\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000002\n";
    Check(c_machine_load_reg(machine, apo_change.c_str()) == 1, "the APO's value was written");
    Check(host->WaitFor(3), "the speaker-type change reached the host");
    service.SetupConfigFiles();
    service.ShutdownNotifications();
  }
  Check(c_machine_set_default_render_endpoint(machine, 1, kDeviceId.c_str()) == 1, "the default was set again");
  Check(c_machine_wait_for_notifications(machine) == 1, "the notifications were delivered");
  const std::vector<std::string> calls = host->Calls();
  Check(calls.size() == 3, "nothing reached the host after the release");
  Check(calls.size() >= 1 && calls[0] == "default " + kDeviceId, "the first call told the new default");
  Check(calls.size() >= 2 && calls[1] == "added {0.0.0.00000000}." + kArriving, "the second call told the arrival");
  Check(calls.size() >= 3 && calls[2] == "speaker " + kApoPath + " 2", "the third call told headphones");
  Check(host.use_count() == 1, "the service let the callback object go");
  Check(traces.Has(Widen("AudioNotify, reg path is ") + Widen(kApoPath)), "the trace listener heard the library");
  for (int waited = 0; waited < 5000 && !traces.Has(Widen("InitRegistry for device {0.0.0.00000000}." + kArriving));
       waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Check(traces.Has(Widen("InitRegistry for device {0.0.0.00000000}." + kArriving)),
        "the arrival was provisioned on the library's thread");
  Ostrel::SetTraceListener(nullptr, nullptr);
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
