#include "host.h"

#include <cstdio>
#include <memory>

#include "common/owners.h"
#include "listing.h"
#include "ostrel/Ostrel.h"
#include "recorder.h"
#include "registry.h"

namespace ostrel_monitor {
namespace {

const char* FormFactorName(Ostrel::FormFactor form_factor) { return FormFactorWord(form_factor); }

LibraryObserver* g_Observer = nullptr;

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

// The host's own notification client: it prints what Core Audio tells (kind "device"), so that
// an engineer sees it beside what the library passed on, records it, and has the host ask about
// an endpoint that arrived or changed state. Not reference-counted: RunHost owns it, unregisters
// it and then destroys it; AddRef and Release return fixed counts. Called on Core Audio's
// notification thread; it reads only what is set before its registration.
class DeviceWatch final : public IMMNotificationClient {
 public:
  DeviceWatch(Printer& printer, HostLoop& loop, Recorder* recorder)
      : m_Printer(printer), m_Loop(loop), m_Recorder(recorder) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, ostrel_testing::names::kUnknownId) &&
        !IsEqualGUID(iid, ostrel_testing::names::kNotificationClientId))
      return E_NOINTERFACE;
    *object = static_cast<IMMNotificationClient*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device_id, DWORD state) override {
    std::lock_guard<std::mutex> calls(m_Calls);
    if (m_Silenced) return S_OK;
    const String id = Text(device_id);
    Print("OnDeviceStateChanged", {Field::Text("device_id", Narrow(id)), Field::Text("state", StateWord(state))});
    if (m_Recorder) m_Recorder->StateChanged(id, state);
    if (IsRender(id)) m_Loop.Post(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device_id) override {
    std::lock_guard<std::mutex> calls(m_Calls);
    if (m_Silenced) return S_OK;
    const String id = Text(device_id);
    Fields fields = {Field::Text("device_id", Narrow(id))};
    if (const std::optional<String> name = EndpointName(id)) fields.push_back(Field::Text("name", Narrow(*name)));
    Print("OnDeviceAdded", fields);
    if (m_Recorder) m_Recorder->DeviceAdded(id);
    if (IsRender(id)) m_Loop.Post(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device_id) override {
    std::lock_guard<std::mutex> calls(m_Calls);
    if (m_Silenced) return S_OK;
    const String id = Text(device_id);
    Print("OnDeviceRemoved", {Field::Text("device_id", Narrow(id))});
    if (m_Recorder) m_Recorder->DeviceRemoved(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR device_id) override {
    std::lock_guard<std::mutex> calls(m_Calls);
    if (m_Silenced) return S_OK;
    const String id = Text(device_id);
    Print("OnDefaultDeviceChanged", {Field::Text("flow", flow == eRender ? "render" : flow == eCapture ? "capture" : "all"),
                                     Field::Text("role", RoleWord(role)),
                                     device_id ? Field::Text("device_id", Narrow(id)) : Field::Text("device_id", "none")});
    if (m_Recorder) m_Recorder->DefaultChanged(flow, role, device_id ? &id : nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // For a watch that Core Audio may still call (its unregistration failed): from when this
  // returns it touches nothing more, and it is left alive.
  void Silence() {
    std::lock_guard<std::mutex> calls(m_Calls);
    m_Silenced = true;
  }

 private:
  static String Text(LPCWSTR text) { return text ? String(text) : String(); }
  // The endpoint's name as its device properties hold it, read from the registry: the
  // notification thread opens no property store.
  static std::optional<String> EndpointName(const String& id) {
    const String guid = TailFrom(id, TEXT('{'));
    const String properties = IsRender(id) ? Properties(guid) : CaptureEndpointKey(guid) + TEXT("\\Properties");
    String name;
    for (const WCHAR* value : {TEXT("{a45c254e-df1c-4efd-8020-67d146a850e0},14"), TEXT("{a45c254e-df1c-4efd-8020-67d146a850e0},2")})
      if (ReadString(HKEY_LOCAL_MACHINE, properties, value, &name)) return name;
    return std::nullopt;
  }
  // The library answers about render endpoints; a capture endpoint is not asked about.
  static bool IsRender(const String& id) { return id.compare(0, 8, TEXT("{0.0.0.0")) == 0; }
  void Print(const char* name, const Fields& fields) {
    m_Printer.NameThread(thread_name::kPlatform);
    m_Printer.Line("device", name, fields);
  }

  Printer& m_Printer;
  HostLoop& m_Loop;
  Recorder* const m_Recorder;
  std::mutex m_Calls;  // held through each notification
  bool m_Silenced = false;
};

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

Ostrel::ComPtr<IMMDeviceEnumerator> CreateEnumerator() {
  Ostrel::ComPtr<IMMDeviceEnumerator> enumerator;
  Ostrel::Filled(CoCreateInstance(ostrel_testing::names::kDeviceEnumeratorClassId, nullptr, CLSCTX_ALL,
                                  ostrel_testing::names::kDeviceEnumeratorId, enumerator.put_void()),
                 enumerator);
  return enumerator;
}

std::vector<Endpoint> FlowEndpoints(EDataFlow flow) {
  std::vector<Endpoint> endpoints;
  const Ostrel::ComPtr<IMMDeviceEnumerator> enumerator = CreateEnumerator();
  if (!enumerator) return endpoints;
  Ostrel::ComPtr<IMMDeviceCollection> devices;
  if (!Ostrel::Filled(enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, devices.put()), devices))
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
  g_Observer = this;
  Ostrel::SetTraceListener(&LibraryObserver::sText, this);
}

LibraryObserver* LibraryObserver::Current() { return g_Observer; }

void LibraryObserver::SetRecorder(Recorder* recorder) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Recorder = recorder;
}

void LibraryObserver::sText(const String& text, void* context) { static_cast<LibraryObserver*>(context)->Text(text); }

void LibraryObserver::Text(const String& text) {
  const DWORD thread = GetCurrentThreadId();
  String rest;
  if (StartsWith(text, TEXT("Waiting on changes to "), &rest) || StartsWith(text, TEXT("Speaker type changed to "), &rest)) {
    m_Printer.NameThread(thread_name::kWatcher);
  } else if (StartsWith(text, TEXT("Headset connection change to "), &rest)) {
    m_Printer.NameThread(thread_name::kHeadset);
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Recorder) m_Recorder->HeadsetChanged(rest == TEXT("True"));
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

HostLoop::HostLoop(Printer& out) : m_Out(out), m_Posted(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

void HostLoop::Post(const String& device_id) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Pending.push_back(device_id);
  }
  SetEvent(m_Posted.get());
}

bool HostLoop::Wait(std::chrono::steady_clock::time_point deadline, HANDLE stop) {
  for (;;) {
    DWORD timeout = INFINITE;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounded up, so that the wait does not end before the deadline.
      timeout = left.count() <= 0 ? 0 : static_cast<DWORD>(left.count() + 1);
    }
    const HANDLE handles[] = {m_Posted.get(), stop};
    const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, timeout);
    if (woke == WAIT_OBJECT_0 + 1) return true;
    if (woke != WAIT_OBJECT_0) return false;
    for (;;) {
      String id;
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Pending.empty()) break;
        id = m_Pending.front();
        m_Pending.pop_front();
      }
      Ostrel::AudioSupport support;
      m_Out.Line("query", "GetEndpointFormFactor",
                 {Field::Text("device_id", Narrow(id)), Field::Text("result", FormFactorName(support.GetEndpointFormFactor(id)))});
      support.Dispose();
    }
  }
}

int RunHost(const Options& options, Printer& out, const HostStart& start, const std::function<void(HostLoop&)>& play) {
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

  std::unique_ptr<Recorder> recorder;
  if (!options.record.empty()) {
    std::string problem;
    recorder = Recorder::Open(options.record, &problem);
    if (!recorder) return Refuse(problem);
    RecordStart record;
    record.apo_path = path;
    record.about = start.about;
    for (size_t i = 0; i < endpoints.size(); ++i) {
      record.render_guids.push_back(endpoints[i].guid);
      // The APO component's endpoints are the render endpoints in Core Audio's order.
      if (!path.empty() && SameName(ApoSettingsPath(endpoints[i].guid), path)) {
        record.watched_guid = endpoints[i].guid;
        record.headset_index = i;
        if (start.headsets) record.headset_plugged = i < start.headsets->size() && (*start.headsets)[i];
      }
    }
    recorder->Start(record);
    if (LibraryObserver* observer = LibraryObserver::Current()) observer->SetRecorder(recorder.get());
  }

  HostLoop loop(out);
  auto watch = std::make_unique<DeviceWatch>(out, loop, recorder.get());
  const Ostrel::ComPtr<IMMDeviceEnumerator> notifier = CreateEnumerator();
  const bool watching = notifier && SUCCEEDED(notifier->RegisterEndpointNotificationCallback(watch.get()));
  if (path.empty()) {
    out.Line("info", "no render endpoint");
    play(loop);
  } else {
    auto callback = std::make_shared<MonitorCallback>(out);
    Ostrel::AudioNotify service(callback, path, true, true);
    out.Line("info", "service", {Field::Text("reg_path", Narrow(path))});
    service.SetupConfigFiles();
    PrintQueries(out, service, endpoints);
    play(loop);
    service.ShutdownNotifications();
    service.Dispose();
  }
  // Once this returns, Core Audio calls the watch no more; if it fails, the watch stays, silent.
  if (watching && FAILED(notifier->UnregisterEndpointNotificationCallback(watch.get()))) {
    watch->Silence();
    watch.release();
  }
  if (recorder) {
    if (LibraryObserver* observer = LibraryObserver::Current()) observer->SetRecorder(nullptr);
    recorder->Finish();
  }
  out.Line("info", "stopped");
  return 0;
}

}  // namespace ostrel_monitor
