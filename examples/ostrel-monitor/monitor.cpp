// ostrel-monitor: an example host. It does with the library what the product's control
// application does — one notification service for the endpoint it shows, with device
// notifications and headset monitoring on, the preset provisioning, and the endpoint queries —
// and prints every answer and every callback as one line.
//
// On Windows it watches the real machine until Ctrl+C or --duration. On the model of Windows it
// runs a machine description (.reg) and a scenario of timed events; without either it runs a
// built-in laptop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/Ostrel.h"
#include "platform/win32.h"
#include "scenario.h"
#ifndef _WIN32
#include "testing/machine.h"
#include "testing/reg_loader.h"
#endif
#include "ostrel/Trace.h"

namespace ostrel_monitor {

// The built-in laptop, made from examples/machines/laptop.reg and laptop.scenario at build time.
extern const char* const kBuiltInMachine;
extern const char* const kBuiltInScenario;

namespace {

// The monitor reads and writes the audio stack's keys where Windows keeps them, as the library
// does: in the 64-bit view (KEY_WOW64_64KEY), which a 32-bit process does not see by default.
const String kRenderRoot = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\");
const String kApoPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0");
const String kPresetPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2");

struct Options {
  bool json = false;
  bool trace = false;
  double duration = -1;  // seconds; < 0: until the scenario ends (model) or Ctrl+C (Windows)
  std::string machine;
  std::string scenario;
  String endpoint;       // APO settings path; empty: the default render endpoint's
};

const char* FormFactorName(Ostrel::FormFactor form_factor) {
  switch (form_factor) {
    case Ostrel::kFF_InternalSpeakers: return "kFF_InternalSpeakers";
    case Ostrel::kFF_ExternalSpeakers: return "kFF_ExternalSpeakers";
    case Ostrel::kFF_Headphones: return "kFF_Headphones";
    default: return "kFF_NumFormFactors";
  }
}

// One line per event, from any thread: "<seconds> <thread> <kind> <name> key=value ...", or one
// JSON object per line with --json. Threads are named host, t1, t2, ... in order of appearance.
class Printer {
 public:
  explicit Printer(bool json) : m_Json(json), m_Start(std::chrono::steady_clock::now()) {
    m_Threads[GetCurrentThreadId()] = "host";
  }

  using Fields = std::vector<std::pair<std::string, std::string>>;

  void Line(const std::string& kind, const std::string& name, const Fields& fields) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    std::lock_guard<std::mutex> lock(m_Lock);
    DWORD thread = GetCurrentThreadId();
    auto known = m_Threads.find(thread);
    if (known == m_Threads.end())
      known = m_Threads.emplace(thread, "t" + std::to_string(m_Threads.size())).first;
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", seconds);
    std::string out;
    if (m_Json) {
      out = std::string("{\"t\":") + time + ",\"thread\":\"" + known->second + "\",\"kind\":\"" + kind +
            "\",\"name\":\"" + JsonEscape(name) + "\"";
      for (const auto& field : fields) out += ",\"" + field.first + "\":\"" + JsonEscape(field.second) + "\"";
      out += "}";
    } else {
      out = std::string(time) + " " + known->second + " " + kind + " " + name;
      for (const auto& field : fields) out += " " + field.first + "=" + Quote(field.second);
    }
    std::fputs((out + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  static std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return quoted + "\"";
  }
  static std::string JsonEscape(const std::string& text) {
    std::string escaped;
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') escaped += '\\', escaped += static_cast<char>(c);
      else if (c < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\u%04x", c);
        escaped += hex;
      } else escaped += static_cast<char>(c);
    }
    return escaped;
  }

  bool m_Json;
  std::chrono::steady_clock::time_point m_Start;
  std::mutex m_Lock;
  std::map<DWORD, std::string> m_Threads;
};

class MonitorCallback : public Ostrel::NotificationCallback {
 public:
  explicit MonitorCallback(Printer& printer) : m_Printer(printer) {}
  void DefaultDeviceChanged(const String& device_id) override {
    m_Printer.Line("callback", "DefaultDeviceChanged", {{"device_id", Narrow(device_id)}});
  }
  void SpeakerTypeChangedInRegistry(const String& reg_path, Ostrel::FormFactor new_form_factor) override {
    m_Printer.Line("callback", "SpeakerTypeChangedInRegistry",
                   {{"reg_path", Narrow(reg_path)}, {"new_form_factor", FormFactorName(new_form_factor)}});
  }
  void DeviceAdded(const String& device_id) override {
    m_Printer.Line("callback", "DeviceAdded", {{"device_id", Narrow(device_id)}});
  }

 private:
  Printer& m_Printer;
};

void PrintTrace(const String& text, void* context) {
  static_cast<Printer*>(context)->Line("trace", Narrow(text), {});
}

String TailFrom(const String& text, WCHAR mark) {
  auto at = text.rfind(mark);
  return at == String::npos ? String() : text.substr(at);
}

bool ReadString(const String& key_path, const String& name, String* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  std::vector<BYTE> data(2048);
  DWORD bytes = static_cast<DWORD>(data.size());
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  value->clear();
  for (DWORD i = 0; i + 1 < bytes; i += 2) {
    WCHAR c = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    value->push_back(c);
  }
  return true;
}

// The APO settings path of a render endpoint: its own property, or the APO's default place.
String ApoSettingsPath(const String& guid) {
  String path;
  if (ReadString(kRenderRoot + guid + TEXT("\\Properties"), kApoPathValue, &path)) return path;
  return TEXT("Software\\Zelvar Labs\\APO\\") + guid;
}

struct Endpoint {
  String id;
  String guid;
};

// A Core Audio device enumerator in this thread's apartment, or null.
IMMDeviceEnumerator* CreateEnumerator() {
  const CLSID clsid = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
  const IID iid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(&enumerator))))
    return nullptr;
  return enumerator;
}

// The render endpoints in every state, as Core Audio lists them.
std::vector<Endpoint> RenderEndpoints() {
  std::vector<Endpoint> endpoints;
  IMMDeviceEnumerator* enumerator = CreateEnumerator();
  if (!enumerator)
    return endpoints;
  IMMDeviceCollection* devices = nullptr;
  if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &devices))) {
    UINT count = 0;
    devices->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* device = nullptr;
      if (FAILED(devices->Item(i, &device))) continue;
      LPWSTR id = nullptr;
      if (SUCCEEDED(device->GetId(&id))) {
        endpoints.push_back({String(id), TailFrom(String(id), TEXT('{'))});
        CoTaskMemFree(id);
      }
      device->Release();
    }
    devices->Release();
  }
  enumerator->Release();
  return endpoints;
}

String DefaultRenderEndpointGuid() {
  String guid;
  IMMDeviceEnumerator* enumerator = CreateEnumerator();
  if (!enumerator)
    return guid;
  IMMDevice* device = nullptr;
  if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) && device) {
    LPWSTR id = nullptr;
    if (SUCCEEDED(device->GetId(&id))) {
      guid = TailFrom(String(id), TEXT('{'));
      CoTaskMemFree(id);
    }
    device->Release();
  }
  enumerator->Release();
  return guid;
}

void PrintQueries(Printer& out, Ostrel::AudioNotify& service, const std::vector<Endpoint>& endpoints) {
  Ostrel::AudioSupport support;
  for (const Endpoint& endpoint : endpoints) {
    String path = ApoSettingsPath(endpoint.guid);
    out.Line("query", "GetEndpointFormFactor",
             {{"device_id", Narrow(endpoint.id)}, {"result", FormFactorName(support.GetEndpointFormFactor(endpoint.id))}});
    out.Line("query", "IsDefaultEndpoint",
             {{"endpoint", Narrow(endpoint.guid)}, {"result", std::to_string(service.IsDefaultEndpoint(endpoint.guid))}});
    out.Line("query", "GetEndpointGuidFromAPOEndpoint",
             {{"apo_reg_path", Narrow(path)}, {"result", Narrow(support.GetEndpointGuidFromAPOEndpoint(path))}});
  }
  for (const char* vendor : {"VEN_14F1", "VEN_111D"}) {
    bool answer = support.IsVendorID(service.RegistryPath(), Widen(vendor));
    out.Line("query", "IsVendorID", {{"vendor_id", vendor}, {"result", answer ? "true" : "false"}});
  }
  out.Line("query", "GetEndpointFormFactor",
           {{"apo_reg_path", Narrow(service.RegistryPath())},
            {"result", FormFactorName(service.GetEndpointFormFactor(service.RegistryPath()))}});
  out.Line("query", "GetEndpointFormFactor", {{"endpoint", "default multimedia"},
                                               {"result", FormFactorName(service.GetEndpointFormFactor())}});
  support.Dispose();
}

void PrintPreset(Printer& out, const String& guid) {
  String preset;
  bool written = ReadString(kRenderRoot + guid + TEXT("\\Properties"), kPresetPathValue, &preset);
  out.Line("preset", Narrow(guid), {{"path", written ? Narrow(preset) : std::string()}});
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "ostrel-monitor: %s\n", message.c_str());
  return 2;
}

const char* kUsage =
    "usage: ostrel-monitor [--endpoint APO_SETTINGS_PATH] [--duration SECONDS] [--json] [--trace]\n"
    "                      [--machine FILE.reg] [--scenario FILE]   (the last two on the model only)\n";

bool ParseOptions(int argc, char** argv, Options* options, std::string* problem) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *problem = arg + " wants a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--json") options->json = true;
    else if (arg == "--trace") options->trace = true;
    else if (arg == "--machine") { if (!value(&options->machine)) return false; }
    else if (arg == "--scenario") { if (!value(&options->scenario)) return false; }
    else if (arg == "--endpoint") {
      if (!value(&text)) return false;
      options->endpoint = Widen(text);
    } else if (arg == "--duration") {
      if (!value(&text)) return false;
      char* end = nullptr;
      options->duration = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != 0 || options->duration < 0) {
        *problem = "--duration wants a number of seconds, not '" + text + "'";
        return false;
      }
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      *problem = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

[[maybe_unused]] bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Runs the host: one service for the shown endpoint, the provisioning, the queries, then the
// callbacks as they come until `play` returns; then a clean stop.
int Host(const Options& options, Printer& out, const std::function<void()>& play) {
  std::vector<Endpoint> endpoints = RenderEndpoints();
  String path = options.endpoint;
  if (path.empty()) {
    String guid = DefaultRenderEndpointGuid();
    if (guid.empty() && !endpoints.empty()) guid = endpoints.front().guid;
    if (!guid.empty()) path = ApoSettingsPath(guid);
  }
  if (path.empty()) {
    out.Line("info", "no render endpoint", {});
    play();
    out.Line("info", "stopped", {});
    return 0;
  }

  auto callback = std::make_shared<MonitorCallback>(out);
  Ostrel::AudioNotify service(callback, path, true, true);
  out.Line("info", "service", {{"reg_path", Narrow(path)}});
  service.SetupConfigFiles();
  for (const Endpoint& endpoint : endpoints) PrintPreset(out, endpoint.guid);
  PrintQueries(out, service, endpoints);
  play();
  service.ShutdownNotifications();
  service.Dispose();
  out.Line("info", "stopped", {});
  return 0;
}

#ifdef _WIN32

HANDLE g_Stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_Stop);
  return TRUE;
}

int RunMachine(const Options& options, Printer& out) {
  if (!options.machine.empty() || !options.scenario.empty())
    return Fail("--machine and --scenario run on the model of Windows only; on Windows the real machine is watched");
  g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  DWORD wait = options.duration < 0 ? INFINITE : static_cast<DWORD>(options.duration * 1000);
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = Host(options, out, [&] { WaitForSingleObject(g_Stop, wait); });
  if (SUCCEEDED(com)) CoUninitialize();
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  CloseHandle(g_Stop);
  return status;
}

#else

String DeviceId(const String& guid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kRenderRoot + guid).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) ==
      ERROR_SUCCESS) {
    RegCloseKey(key);
    return TEXT("{0.0.0.00000000}.") + guid;
  }
  return TEXT("{0.0.1.00000000}.") + guid;
}

// The defaults that a machine description records the way Windows does: each endpoint's
// "Role:<n>" value holds when it last became the default for that role; the latest wins. Without
// any, the first active endpoint is the default for every role.
void SetDefaultsFromRoles(ostrel_testing::Machine& machine, const std::vector<Endpoint>& endpoints) {
  for (int role = eConsole; role <= eCommunications; ++role) {
    String best_id;
    std::vector<WORD> best;
    for (const Endpoint& endpoint : endpoints) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kRenderRoot + endpoint.guid).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
          ERROR_SUCCESS)
        continue;
      WORD stamp[8] = {};
      DWORD bytes = sizeof(stamp);
      DWORD type = 0;
      String name = TEXT("Role:") + Widen(std::to_string(role));
      bool found = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(stamp), &bytes) ==
                       ERROR_SUCCESS && type == REG_BINARY && bytes == sizeof(stamp);
      RegCloseKey(key);
      if (!found) continue;
      // A SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
      std::vector<WORD> order = {stamp[0], stamp[1], stamp[3], stamp[4], stamp[5], stamp[6], stamp[7]};
      if (best_id.empty() || order > best) {
        best = order;
        best_id = endpoint.id;
      }
    }
    if (best_id.empty()) {
      for (const Endpoint& endpoint : endpoints) {
        DWORD state = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kRenderRoot + endpoint.guid).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
            ERROR_SUCCESS)
          continue;
        DWORD bytes = sizeof(state);
        RegQueryValueExW(key, TEXT("DeviceState"), nullptr, nullptr, reinterpret_cast<BYTE*>(&state), &bytes);
        RegCloseKey(key);
        if (state == DEVICE_STATE_ACTIVE) {
          best_id = endpoint.id;
          break;
        }
      }
    }
    if (!best_id.empty()) machine.SetDefaultEndpoint(eRender, static_cast<ERole>(role), best_id);
  }
}

void Apply(ostrel_testing::Machine& machine, Printer& out, const Event& event) {
  switch (event.kind) {
    case Event::kHeadset:
      out.Line("scenario", event.plugged ? "headset plug" : "headset unplug", {{"index", std::to_string(event.index)}});
      machine.SetApoHeadset(static_cast<size_t>(event.index), event.plugged);
      break;
    case Event::kAdd:
      out.Line("scenario", "add", {{"endpoint", Narrow(event.guid)}, {"flow", event.flow == eRender ? "render" : "capture"}});
      if (event.flow == eRender) machine.AddRenderEndpoint(event.guid, DEVICE_STATE_ACTIVE, true);
      else machine.AddCaptureEndpoint(event.guid, DEVICE_STATE_ACTIVE, true);
      break;
    case Event::kRemove:
      out.Line("scenario", "remove", {{"endpoint", Narrow(event.guid)}});
      machine.RemoveEndpoint(DeviceId(event.guid));
      break;
    case Event::kState:
      out.Line("scenario", "state", {{"endpoint", Narrow(event.guid)}, {"state", std::to_string(event.state)}});
      machine.SetEndpointState(DeviceId(event.guid), event.state);
      break;
    case Event::kDefault: {
      String id = event.guid.empty() ? String() : DeviceId(event.guid);
      out.Line("scenario", "default", {{"endpoint", event.guid.empty() ? "none" : Narrow(event.guid)},
                                       {"role", event.role < 0 ? "all" : std::to_string(event.role)}});
      for (int role = eConsole; role <= eCommunications; ++role)
        if (event.role < 0 || event.role == role) machine.SetDefaultEndpoint(event.flow, static_cast<ERole>(role), id);
      break;
    }
    case Event::kSet: {
      out.Line("scenario", "set", {{"key", Narrow(event.key)}, {"name", Narrow(event.name)}});
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, event.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        break;
      if (event.is_dword)
        RegSetValueExW(key, event.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&event.dword), 4);
      else
        RegSetValueExW(key, event.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(event.text.c_str()),
                       static_cast<DWORD>((event.text.size() + 1) * sizeof(WCHAR)));
      RegCloseKey(key);
      break;
    }
    case Event::kFile:
      out.Line("scenario", "file", {{"path", Narrow(event.text)}});
      machine.AddFile(event.text);
      break;
    case Event::kEnd:
      break;
  }
}

int RunModel(const Options& options, Printer& out) {
  std::string machine_text = kBuiltInMachine;
  std::string machine_name = "built-in laptop machine";
  std::string scenario_text = kBuiltInScenario;
  std::string scenario_name = "built-in laptop scenario";
  if (!options.machine.empty()) {
    machine_name = options.machine;
    if (!ReadFile(options.machine, &machine_text)) return Fail(options.machine + ": cannot be read");
    scenario_text.clear();
    scenario_name.clear();
  }
  if (!options.scenario.empty()) {
    scenario_name = options.scenario;
    if (!ReadFile(options.scenario, &scenario_text)) return Fail(options.scenario + ": cannot be read");
  }
  std::vector<Event> events;
  ScenarioError scenario_error;
  if (!ParseScenario(scenario_text, &events, &scenario_error))
    return Fail(scenario_name + ":" + std::to_string(scenario_error.line) + ": " + scenario_error.message);

  ostrel_testing::Machine machine;
  ostrel_testing::RegLoadError reg_error;
  if (!ostrel_testing::LoadRegText(machine_text, machine_name, &reg_error))
    return Fail(ostrel_testing::FormatRegLoadError(reg_error));

  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::vector<Endpoint> endpoints = RenderEndpoints();
  SetDefaultsFromRoles(machine, endpoints);
  std::vector<ostrel_testing::FakeApoEndpoint> apo;
  for (const Endpoint& endpoint : endpoints) apo.push_back({ApoSettingsPath(endpoint.guid)});
  machine.SetApoEndpoints(apo);
  // Events at time 0 prepare the machine before the host starts (preset files, say).
  size_t first = 0;
  for (; first < events.size() && events[first].seconds == 0 && events[first].kind != Event::kEnd; ++first)
    Apply(machine, out, events[first]);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first));
  machine.WaitForNotifications();

  auto start = std::chrono::steady_clock::now();
  auto at = [&](double seconds) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(seconds)));
  };
  int status = Host(options, out, [&] {
    start = std::chrono::steady_clock::now();
    double end = 0;
    // Arrivals are provisioned 600 ms later; each one's preset value is shown after that.
    std::vector<std::pair<double, String>> preset_checks;
    auto show_presets_until = [&](double seconds) {
      for (auto check = preset_checks.begin(); check != preset_checks.end();) {
        if (check->first > seconds) {
          ++check;
          continue;
        }
        at(check->first);
        PrintPreset(out, check->second);
        check = preset_checks.erase(check);
      }
    };
    bool ended = false;
    for (const Event& event : events) {
      if (options.duration >= 0 && event.seconds > options.duration) break;
      show_presets_until(event.seconds);
      at(event.seconds);
      end = event.seconds;
      if (event.kind == Event::kEnd) {
        ended = true;
        break;
      }
      Apply(machine, out, event);
      if (event.kind == Event::kAdd && event.flow == eRender) preset_checks.push_back({event.seconds + 0.9, event.guid});
    }
    if (!ended) end += 1.0;
    if (options.duration >= 0) end = options.duration;
    show_presets_until(end);
    at(end);
    machine.WaitForNotifications();
  });
  if (SUCCEEDED(com)) CoUninitialize();
  return status;
}

#endif

}  // namespace

int Run(int argc, char** argv) {
  Options options;
  std::string problem;
  if (!ParseOptions(argc, argv, &options, &problem)) {
    std::fputs(kUsage, stderr);
    return Fail(problem);
  }
  Printer out(options.json);
  if (options.trace) Ostrel::SetTraceListener(&PrintTrace, &out);
#ifdef _WIN32
  int status = RunMachine(options, out);
#else
  int status = RunModel(options, out);
#endif
  Ostrel::SetTraceListener(nullptr, nullptr);
  return status;
}

}  // namespace ostrel_monitor

int main(int argc, char** argv) { return ostrel_monitor::Run(argc, argv); }
