#include "host.h"

#include <cstdio>
#include <memory>

#include "common/owners.h"
#include "ostrel/Ostrel.h"
#include "registry.h"

namespace ostrel_monitor {
namespace {

const char* FormFactorName(Ostrel::FormFactor form_factor) {
  switch (form_factor) {
    case Ostrel::kFF_InternalSpeakers: return "kFF_InternalSpeakers";
    case Ostrel::kFF_ExternalSpeakers: return "kFF_ExternalSpeakers";
    case Ostrel::kFF_Headphones: return "kFF_Headphones";
    default: return "kFF_NumFormFactors";
  }
}

String TailFrom(const String& text, WCHAR mark) {
  auto at = text.rfind(mark);
  return at == String::npos ? String() : text.substr(at);
}

bool StartsWith(const String& text, const WCHAR* prefix, String* rest) {
  const String start(prefix);
  if (text.compare(0, start.size(), start) != 0) return false;
  *rest = text.substr(start.size());
  return true;
}

// Callbacks come on the platform's notification thread and on the speaker-type watcher; each
// names its thread before it prints.
class MonitorCallback : public Ostrel::NotificationCallback {
 public:
  explicit MonitorCallback(Printer& printer) : m_Printer(printer) {}
  void DefaultDeviceChanged(const String& device_id) override {
    m_Printer.NameThread(thread_name::kPlatform);
    m_Printer.Line("callback", "DefaultDeviceChanged", {Field::Text("device_id", Narrow(device_id))});
  }
  void SpeakerTypeChangedInRegistry(const String& reg_path, Ostrel::FormFactor new_form_factor) override {
    m_Printer.NameThread(thread_name::kWatcher);
    m_Printer.Line("callback", "SpeakerTypeChangedInRegistry",
                   {Field::Text("reg_path", Narrow(reg_path)), Field::Text("new_form_factor", FormFactorName(new_form_factor))});
  }
  void DeviceAdded(const String& device_id) override {
    m_Printer.NameThread(thread_name::kPlatform);
    m_Printer.Line("callback", "DeviceAdded", {Field::Text("device_id", Narrow(device_id))});
  }

 private:
  Printer& m_Printer;
};

// A Core Audio device enumerator in this thread's apartment, or an empty owner.
Ostrel::ComPtr<IMMDeviceEnumerator> CreateEnumerator() {
  const CLSID clsid = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
  const IID iid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  Ostrel::ComPtr<IMMDeviceEnumerator> enumerator;
  Ostrel::Filled(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, enumerator.put_void()), enumerator);
  return enumerator;
}

String DefaultRenderEndpointGuid() {
  const Ostrel::ComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return String();
  Ostrel::ComPtr<IMMDevice> device;
  if (!Ostrel::Filled(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()), device)) return String();
  Ostrel::UniqueCoTaskMemString id;
  if (!Ostrel::Filled(device->GetId(id.put()), id)) return String();
  return TailFrom(String(id.get()), TEXT('{'));
}

void PrintQueries(Printer& out, Ostrel::AudioNotify& service, const std::vector<Endpoint>& endpoints) {
  Ostrel::AudioSupport support;
  for (const Endpoint& endpoint : endpoints) {
    const String path = ApoSettingsPath(endpoint.guid);
    out.Line("query", "GetEndpointFormFactor",
             {Field::Text("device_id", Narrow(endpoint.id)),
              Field::Text("result", FormFactorName(support.GetEndpointFormFactor(endpoint.id)))});
    // Its contract answers 1 or 0, a number; the other yes-or-no answers are booleans.
    out.Line("query", "IsDefaultEndpoint",
             {Field::Text("endpoint", Narrow(endpoint.guid)), Field::Number("result", service.IsDefaultEndpoint(endpoint.guid))});
    out.Line("query", "GetEndpointGuidFromAPOEndpoint",
             {Field::Text("apo_reg_path", Narrow(path)), Field::Text("result", Narrow(support.GetEndpointGuidFromAPOEndpoint(path)))});
  }
  for (const char* vendor : {"VEN_14F1", "VEN_111D"}) {
    out.Line("query", "IsVendorID",
             {Field::Text("vendor_id", vendor), Field::Boolean("result", support.IsVendorID(service.RegistryPath(), Widen(vendor)))});
  }
  out.Line("query", "GetEndpointFormFactor",
           {Field::Text("apo_reg_path", Narrow(service.RegistryPath())),
            Field::Text("result", FormFactorName(service.GetEndpointFormFactor(service.RegistryPath())))});
  out.Line("query", "GetEndpointFormFactor",
           {Field::Text("endpoint", "default multimedia"), Field::Text("result", FormFactorName(service.GetEndpointFormFactor()))});
  support.Dispose();
}

}  // namespace

std::vector<Endpoint> RenderEndpoints() {
  std::vector<Endpoint> endpoints;
  const Ostrel::ComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return endpoints;
  Ostrel::ComPtr<IMMDeviceCollection> devices;
  if (!Ostrel::Filled(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, devices.put()), devices))
    return endpoints;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) return endpoints;
  for (UINT i = 0; i < count; ++i) {
    Ostrel::ComPtr<IMMDevice> device;
    if (!Ostrel::Filled(devices->Item(i, device.put()), device)) continue;
    Ostrel::UniqueCoTaskMemString id;
    if (!Ostrel::Filled(device->GetId(id.put()), id)) continue;
    const String text(id.get());
    endpoints.push_back({text, TailFrom(text, TEXT('{'))});
  }
  return endpoints;
}

LibraryObserver::LibraryObserver(Printer& printer, bool show_texts)
    : m_Printer(printer), m_ShowTexts(show_texts), m_HostThread(GetCurrentThreadId()) {
  Ostrel::SetTraceListener(&LibraryObserver::sText, this);
}

void LibraryObserver::sText(const String& text, void* context) { static_cast<LibraryObserver*>(context)->Text(text); }

void LibraryObserver::Text(const String& text) {
  const DWORD thread = GetCurrentThreadId();
  String rest;
  if (StartsWith(text, TEXT("Waiting on changes to "), &rest) || StartsWith(text, TEXT("Speaker type changed to "), &rest)) {
    m_Printer.NameThread(thread_name::kWatcher);
  } else if (StartsWith(text, TEXT("Headset connection change to "), &rest)) {
    m_Printer.NameThread(thread_name::kHeadset);
  } else if (StartsWith(text, TEXT("InitRegistry for device "), &rest)) {
    // The host provisions every endpoint on its own thread; an arrival's thread is a preset thread.
    if (thread != m_HostThread) m_Printer.NameThread(thread_name::kPreset);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Provisioning[thread] = {TailFrom(rest, TEXT('{')), String()};
  } else if (StartsWith(text, TEXT("Checking preset file path "), &rest)) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Provisioning[thread].path = rest;
  }
  if (m_ShowTexts) m_Printer.Line("trace", Narrow(text));

  if (!StartsWith(text, TEXT("Set value, error code "), &rest)) return;
  Provisioning provisioning;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto known = m_Provisioning.find(thread);
    if (known == m_Provisioning.end()) return;
    provisioning = known->second;
    m_Provisioning.erase(known);
  }
  const std::string guid = Narrow(provisioning.guid);
  if (rest != TEXT("0")) {
    // The write failed with this Win32 error code.
    int64_t code = rest.empty() || rest.size() > 10 ? -1 : 0;
    for (WCHAR c : rest) {
      if (code < 0) break;
      code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1;
    }
    m_Printer.Line("preset", guid, {Field::Text("path", Narrow(provisioning.path)), Field::Number("error", code)});
    return;
  }
  // What the registry holds now, read right after the write on the thread that wrote it.
  String written = provisioning.path;
  ReadString(HKEY_LOCAL_MACHINE, Properties(provisioning.guid), kPresetPathValue.c_str(), &written);
  m_Printer.Line("preset", guid, {Field::Text("path", Narrow(written))});
}

int RunHost(const Options& options, Printer& out, const std::function<void()>& play) {
  const std::vector<Endpoint> endpoints = RenderEndpoints();
  String path = Widen(options.endpoint);
  if (path.empty()) {
    String guid = DefaultRenderEndpointGuid();
    if (guid.empty() && !endpoints.empty()) guid = endpoints.front().guid;
    if (!guid.empty()) path = ApoSettingsPath(guid);
  } else {
    bool known = false;
    for (const Endpoint& endpoint : endpoints) known = known || SameName(ApoSettingsPath(endpoint.guid), path);
    // The host may be told of an endpoint that is yet to arrive: say so, and watch it anyway.
    if (!known)
      std::fprintf(stderr,
                   "ostrel-monitor: warning: --endpoint '%s' is the APO settings path of no render endpoint "
                   "now, and is watched all the same\n",
                   Printable(options.endpoint, 300).c_str());
  }
  if (path.empty()) {
    out.Line("info", "no render endpoint");
    play();
    out.Line("info", "stopped");
    return 0;
  }

  auto callback = std::make_shared<MonitorCallback>(out);
  Ostrel::AudioNotify service(callback, path, true, true);
  out.Line("info", "service", {Field::Text("reg_path", Narrow(path))});
  service.SetupConfigFiles();
  PrintQueries(out, service, endpoints);
  play();
  service.ShutdownNotifications();
  service.Dispose();
  out.Line("info", "stopped");
  return 0;
}

}  // namespace ostrel_monitor
