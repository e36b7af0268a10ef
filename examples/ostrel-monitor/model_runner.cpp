// The monitor on the model of Windows: a machine described as .reg text, its scenario of timed
// events, and the host on it. Everything that can be wrong with the files or the scenario is
// found before anything runs.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "collect.h"
#include "host.h"
#include "input.h"
#include "listing.h"
#include "registry.h"
#include "runners.h"
#include "scenario.h"
#include "testing/com_scope.h"
#include "testing/machine.h"
#include "testing/reg_loader.h"
#include "version.h"

namespace ostrel_monitor {

// The built-in laptop, made from examples/machines/laptop.reg and laptop.scenario at build time.
extern const char* const kBuiltInMachine;
extern const char* const kBuiltInScenario;

namespace {

// No machine or scenario is anywhere near this large; a larger file is refused unread.
constexpr long kMaxFileBytes = 64L << 20;

struct Source {
  std::string name;  // the file's path, or what the built-in text is
  std::string text;
};

std::string Where(const std::string& name, int line) { return name + ":" + std::to_string(line < 1 ? 1 : line) + ": "; }

bool ReadSource(const std::string& path, Source* source, std::string* problem) {
  source->name = path;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *problem = Where(path, 1) + "cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::string text;
  char buffer[65536];
  size_t got = 0;
  bool too_large = false;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    if (text.size() + got > static_cast<size_t>(kMaxFileBytes)) {
      too_large = true;
      break;
    }
    text.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (too_large) {
    *problem = Where(path, 1) + "larger than 64 MiB, which no machine or scenario is";
    return false;
  }
  if (failed) {
    *problem = Where(path, 1) + "cannot be read (" + std::strerror(error) + ")";
    return false;
  }
  source->text = std::move(text);
  return true;
}

bool IsBlank(const std::string& text) {
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : text.compare(0, 2, "\xFF\xFE") == 0 ? 2 : 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0) return false;
  }
  return true;
}

// The endpoints that the loaded machine has, by their keys under MMDevices\Audio.
std::vector<MachineEndpoint> MachineEndpoints() {
  std::vector<MachineEndpoint> endpoints;
  for (EDataFlow flow : {eRender, eCapture}) {
    const Key list = OpenKey(HKEY_LOCAL_MACHINE, flow == eRender ? kRenderList : kCaptureList, KEY_ENUMERATE_SUB_KEYS);
    if (!list) continue;
    for (const String& name : SubKeyNames(list.get()))
      if (IsGuid(Narrow(name))) endpoints.push_back({name, flow});
  }
  return endpoints;
}

String DeviceId(EDataFlow flow, const String& guid) {
  return flow == eRender ? RenderDeviceId(guid) : CaptureDeviceId(guid);
}

// The defaults that a machine description records the way Windows does: each endpoint's
// "Role:<n>" value holds when it last became the default for that role; the latest wins. Without
// any, the first active endpoint of the flow is the default for every role.
void SetDefaultsFromRoles(ostrel_testing::Machine& machine, const std::vector<Endpoint>& endpoints, EDataFlow flow) {
  auto endpoint_key = [&](const Endpoint& endpoint) {
    return OpenKey(HKEY_LOCAL_MACHINE, flow == eRender ? EndpointKey(endpoint.guid) : CaptureEndpointKey(endpoint.guid));
  };
  for (int role = eConsole; role <= eCommunications; ++role) {
    String best_id;
    std::vector<WORD> best;
    const String name = TEXT("Role:") + Widen(std::to_string(role));
    for (const Endpoint& endpoint : endpoints) {
      const Key key = endpoint_key(endpoint);
      if (!key) continue;
      WORD stamp[8] = {};
      DWORD bytes = sizeof(stamp);
      DWORD type = 0;
      if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(stamp), &bytes) !=
              ERROR_SUCCESS ||
          type != REG_BINARY || bytes != sizeof(stamp))
        continue;
      // A SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
      std::vector<WORD> order = {stamp[0], stamp[1], stamp[3], stamp[4], stamp[5], stamp[6], stamp[7]};
      if (best_id.empty() || order > best) {
        best = order;
        best_id = endpoint.id;
      }
    }
    for (size_t i = 0; best_id.empty() && i < endpoints.size(); ++i) {
      const Key key = endpoint_key(endpoints[i]);
      DWORD state = 0;
      DWORD bytes = sizeof(state);
      DWORD type = 0;
      if (key &&
          RegQueryValueExW(key.get(), TEXT("DeviceState"), nullptr, &type, reinterpret_cast<BYTE*>(&state), &bytes) ==
              ERROR_SUCCESS &&
          type == REG_DWORD && state == DEVICE_STATE_ACTIVE)
        best_id = endpoints[i].id;
    }
    if (!best_id.empty()) machine.SetDefaultEndpoint(flow, static_cast<ERole>(role), best_id);
  }
}

// Prints an event as it is played.
void Show(Printer& out, const Event& event) {
  const std::string guid = event.guid.empty() ? "none" : Narrow(event.guid);
  const char* flow = event.flow == eRender ? "render" : "capture";
  switch (event.kind) {
    case Event::kHeadset:
      out.Line("scenario", event.plugged ? "headset plug" : "headset unplug",
               {Field::Number("index", static_cast<int64_t>(event.index))});
      break;
    case Event::kAdd:
      out.Line("scenario", "add", {Field::Text("endpoint", guid), Field::Text("flow", flow)});
      break;
    case Event::kRemove:
      out.Line("scenario", "remove", {Field::Text("endpoint", guid)});
      break;
    case Event::kState:
      out.Line("scenario", "state", {Field::Text("endpoint", guid), Field::Text("state", StateWord(event.state))});
      break;
    case Event::kDefault:
      out.Line("scenario", "default",
               {Field::Text("endpoint", guid), Field::Text("flow", flow), Field::Text("role", RoleWord(event.role))});
      break;
    case Event::kSet: {
      Fields fields = {Field::Text("key", Narrow(event.key)), Field::Text("name", Narrow(event.name))};
      fields.push_back(event.is_dword ? Field::Number("dword", event.dword) : Field::Text("text", Narrow(event.text)));
      out.Line("scenario", "set", fields);
      break;
    }
    case Event::kFile:
      out.Line("scenario", "file", {Field::Text("path", Narrow(event.text))});
      break;
    case Event::kEnd:
      break;
  }
}

// Plays one event on the machine. False when the machine refused it, which the scenario's check
// should have made impossible.
bool Apply(ostrel_testing::Machine& machine, const Event& event) {
  switch (event.kind) {
    case Event::kHeadset:
      machine.SetApoHeadset(event.index, event.plugged);
      return true;
    case Event::kAdd:
      if (event.flow == eRender) return !machine.AddRenderEndpoint(event.guid, DEVICE_STATE_ACTIVE, true).empty();
      return !machine.AddCaptureEndpoint(event.guid, DEVICE_STATE_ACTIVE, true).empty();
    case Event::kRemove:
      return machine.RemoveEndpoint(DeviceId(event.flow, event.guid));
    case Event::kState:
      return machine.SetEndpointState(DeviceId(event.flow, event.guid), event.state);
    case Event::kDefault: {
      const String id = event.guid.empty() ? String() : DeviceId(event.flow, event.guid);
      bool done = true;
      for (int role = eConsole; role <= eCommunications; ++role)
        if (event.role < 0 || event.role == role) done = machine.SetDefaultEndpoint(event.flow, static_cast<ERole>(role), id) && done;
      return done;
    }
    case Event::kSet: {
      Key key;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, event.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | kAudioView, nullptr,
                          key.put(), nullptr) != ERROR_SUCCESS) {
        key.abandon();
        return false;
      }
      const LSTATUS status =
          event.is_dword
              ? RegSetValueExW(key.get(), event.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&event.dword), 4)
              : RegSetValueExW(key.get(), event.name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(event.text.c_str()),
                               static_cast<DWORD>((event.text.size() + 1) * sizeof(WCHAR)));
      return status == ERROR_SUCCESS;
    }
    case Event::kFile:
      return machine.AddFile(event.text);
    case Event::kEnd:
      return true;
  }
  return true;
}

// A machine loaded and prepared: its scenario checked, the events at time 0 played, the APO
// component's endpoints made.
struct Prepared {
  explicit Prepared(ostrel_testing::Machine& machine_) : machine(machine_) {}
  ostrel_testing::Machine& machine;
  std::string scenario_name;
  bool has_scenario = false;
  std::vector<Event> events;
  size_t first = 0;             // the first event after time 0
  std::vector<bool> headsets;   // the APO endpoints' jacks at the start
  int status = 0;               // 1 once the machine refused an event
  std::string about;
};

// Loads the machine of the options (the built-in laptop by default) with its scenario, finds every
// fault of them before anything runs, prepares the machine and then hands it to `use`, on this
// thread with COM initialised. Returns `use`'s status, or 2 for a fault.
int WithMachine(const Options& options, const std::function<int(Prepared&)>& use) {
  Source machine_source{"built-in laptop machine", kBuiltInMachine};
  Source scenario_source{"built-in laptop scenario", kBuiltInScenario};
  std::string problem;
  if (!options.machine.empty()) {
    if (!ReadSource(options.machine, &machine_source, &problem)) return Refuse(problem);
    // Another machine does not play the laptop's scenario.
    scenario_source = Source();
  }
  if (!options.scenario.empty() && !ReadSource(options.scenario, &scenario_source, &problem)) return Refuse(problem);

  std::vector<Event> events;
  ScenarioError scenario_error;
  const bool has_scenario = !scenario_source.name.empty();
  if (has_scenario && !ParseScenario(scenario_source.text, &events, &scenario_error))
    return Refuse(Where(scenario_source.name, scenario_error.line) + scenario_error.message);

  ostrel_testing::Machine machine;
  ostrel_testing::RegLoadError reg_error;
  if (IsBlank(machine_source.text)) return Refuse(Where(machine_source.name, 1) + "empty file");
  if (!ostrel_testing::LoadRegText(machine_source.text, machine_source.name, &reg_error))
    return Refuse(Where(machine_source.name, reg_error.line) + reg_error.message);
  if (!CheckScenario(&events, MachineEndpoints(), &scenario_error))
    return Refuse(Where(scenario_source.name, scenario_error.line) + scenario_error.message);

  ostrel_testing::ComScope com;
  SetDefaultsFromRoles(machine, FlowEndpoints(eRender), eRender);
  SetDefaultsFromRoles(machine, FlowEndpoints(eCapture), eCapture);
  Prepared prepared(machine);
  prepared.scenario_name = scenario_source.name;
  prepared.has_scenario = has_scenario;
  prepared.about = "machine: " + machine_source.name + (has_scenario ? "; scenario: " + scenario_source.name : "");
  // Events at time 0 prepare the machine before the host starts; a headset event among them
  // gives the jack's state at the start. Printed on the host's thread's printer, if any.
  for (; prepared.first < events.size() && events[prepared.first].milliseconds == 0 &&
         events[prepared.first].kind != Event::kEnd;
       ++prepared.first) {
    const Event& event = events[prepared.first];
    if (event.kind == Event::kHeadset) {
      if (prepared.headsets.size() <= event.index) prepared.headsets.resize(event.index + 1, false);
      prepared.headsets[event.index] = event.plugged;
    } else if (!Apply(machine, event)) {
      std::fprintf(stderr, "ostrel-monitor: %sthe machine refused this event\n", Where(scenario_source.name, event.line).c_str());
      prepared.status = 1;
    }
  }
  std::vector<ostrel_testing::FakeApoEndpoint> apo;
  for (const Endpoint& endpoint : RenderEndpoints()) {
    ostrel_testing::FakeApoEndpoint fake;
    fake.registry_path = ApoSettingsPath(endpoint.guid);
    fake.headset = apo.size() < prepared.headsets.size() && prepared.headsets[apo.size()];
    apo.push_back(fake);
  }
  prepared.headsets.resize(apo.size(), false);
  machine.SetApoEndpoints(apo);
  machine.WaitForNotifications();
  prepared.events = std::move(events);
  return use(prepared);
}

// The time-0 events as the run prints them, then the host on the prepared machine while the
// scenario plays.
int Play(Prepared& prepared, const Options& options, Printer& out) {
  for (size_t i = 0; i < prepared.first; ++i) Show(out, prepared.events[i]);
  HostStart start;
  start.headsets = prepared.headsets;
  start.about = prepared.about;
  int ran = RunHost(options, out, start, [&](HostLoop& loop) {
    const auto begin = std::chrono::steady_clock::now();
    auto at = [&](int64_t milliseconds) { loop.Wait(begin + std::chrono::milliseconds(milliseconds)); };
    int64_t end = 0;
    bool ended = false;
    for (size_t i = prepared.first; i < prepared.events.size(); ++i) {
      const Event& event = prepared.events[i];
      if (options.duration_ms >= 0 && event.milliseconds > options.duration_ms) break;
      at(event.milliseconds);
      end = event.milliseconds;
      if (event.kind == Event::kEnd) {
        ended = true;
        break;
      }
      Show(out, event);
      if (!Apply(prepared.machine, event)) {
        std::fprintf(stderr, "ostrel-monitor: %sthe machine refused this event\n",
                     Where(prepared.scenario_name, event.line).c_str());
        prepared.status = 1;
      }
    }
    // Without an 'end', the last event's callbacks get a second to come.
    if (!ended && prepared.has_scenario) end += 1000;
    if (options.duration_ms >= 0) end = options.duration_ms;
    at(end);
    prepared.machine.WaitForNotifications();
  });
  return prepared.status != 0 ? prepared.status : ran;
}

}  // namespace

int RunMachine(const Options& options, Printer& out) {
  return WithMachine(options, [&](Prepared& prepared) { return Play(prepared, options, out); });
}

int RunList(const Options& options) {
  return WithMachine(options, [&](Prepared&) {
    const std::vector<ListedEndpoint> endpoints = ListEndpoints();
    std::fputs((options.json ? ListingJson(endpoints) : ListingText(endpoints)).c_str(), stdout);
    return 0;
  });
}

int RunVersion(const Options& options) {
  // The model's machine, of the kind the environment says.
  ostrel_testing::Machine machine;
  const VersionReport report = ReadVersion();
  std::fputs((options.json ? VersionJson(report) : VersionText(report)).c_str(), stdout);
  return 0;
}

int RunCollect(const Options& options) {
  return WithMachine(options, [&](Prepared& prepared) {
    return Collect(options, [&](const Options& run_options, Printer& out) { return Play(prepared, run_options, out); });
  });
}

}  // namespace ostrel_monitor

