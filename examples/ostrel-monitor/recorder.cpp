#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "files.h"
#include "listing.h"
#include "preset.h"
#include "registry.h"

namespace ostrel_monitor {
namespace {

using ostrel_testing::names::ApoPath;
using ostrel_testing::names::CaptureEndpointKey;
using ostrel_testing::names::FxProperties;
using ostrel_testing::names::kSpeakerValue;

// The file is written again at most this often while events come; the last write is at the stop.
constexpr int64_t kWriteEveryMs = 200;
// A key that is not there yet (an APO settings key made later) is looked for again this often.
constexpr DWORD kReopenMs = 500;
// The APO's speaker-type codes that the headset watcher writes.
constexpr DWORD kSpeakerHeadphones = 2;
constexpr DWORD kSpeakerInternal = 1;
// The headset watcher asks the component every 300 ms, so the jack changed at some time within
// the poll before the watcher saw it: the recording puts the change half a poll earlier, where a
// replay's watcher, polling in step with the original's, sees it at the same poll.
constexpr int64_t kHalfPollMs = 150;

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Seconds(int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

}  // namespace

// A quote as \", and a backslash doubled where it would otherwise be read as an escape (before a
// quote, a backslash or the end).
std::string ScenarioQuoted(const String& text) {
  const std::string utf8 = Narrow(text);
  std::string quoted = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '"') {
      quoted += "\\\"";
    } else if (c == '\\' && (i + 1 == utf8.size() || utf8[i + 1] == '"' || utf8[i + 1] == '\\')) {
      quoted += "\\\\";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

namespace {

std::string Quoted(const String& text) { return ScenarioQuoted(text); }

// Whether a scenario line can hold the text: no control character but the tab.
bool Writable(const String& text) {
  for (WCHAR c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

String GuidOf(const String& device_id) {
  const size_t brace = device_id.rfind('{');
  return brace == String::npos ? device_id : device_id.substr(brace);
}

bool IsCapture(const String& device_id) { return device_id.compare(0, 8, TEXT("{0.0.1.0")) == 0; }

bool ReadSnapshot(HKEY key, std::map<String, std::pair<DWORD, std::vector<BYTE>>>* values,
                  std::map<String, String>* names) {
  std::vector<Value> read;
  if (!Values(key, &read)) return false;
  values->clear();
  names->clear();
  for (Value& value : read) {
    const String upper = Upper(value.name);
    (*names)[upper] = value.name;
    (*values)[upper] = {value.type, std::move(value.data)};
  }
  return true;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::Open(const std::string& path, std::string* problem) {
  if (!WriteWholeFile(path, "", problem)) return nullptr;
  std::unique_ptr<Recorder> recorder(new Recorder(path));
  if (!recorder->m_Stop || !recorder->m_Wake) {
    *problem = "--record: cannot create the recorder's events (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  return recorder;
}

Recorder::Recorder(std::string path)
    : m_Path(std::move(path)),
      m_Stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_Wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  m_Start = SteadyMilliseconds();
}

Recorder::~Recorder() { Finish(); }

int64_t Recorder::Now() const { return SteadyMilliseconds() - m_Start; }

void Recorder::Start(const RecordStart& start) {
  m_Start = SteadyMilliseconds();
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Setup = start;
  m_Head.push_back("# Recorded by ostrel-monitor --record: what happened on the machine while the host ran.");
  if (!start.about.empty()) m_Head.push_back("# " + start.about);
  m_Head.push_back("# Replay it on the model with the capture of the same machine:");
  m_Head.push_back("#   ostrel-monitor --machine machine.reg --scenario <this file>");
  for (const String& guid : start.render_guids) {
    const PresetReading preset = ReadPreset(guid);
    if (!preset.file_exists) continue;
    bool known = false;
    for (const String& file : m_Files) known = known || SameName(file, preset.path);
    if (known) continue;
    m_Files.push_back(preset.path);
    m_Head.push_back("0 file " + Quoted(preset.path));
  }
  if (start.headset_index && start.headset_plugged) {
    m_HeadsetKnown = true;
    m_Plugged = *start.headset_plugged;
    if (m_Plugged) m_Head.push_back("0 headset plug " + std::to_string(*start.headset_index));
  } else if (start.headset_index) {
    m_Head.push_back("# The headset jack's state at the start is not known; it is taken as unplugged.");
  }
  // The values the library watches for the host's endpoint, as they are now.
  if (!start.watched_guid.empty()) {
    for (const String& path : {start.apo_path, FxProperties(start.watched_guid)}) {
      Watch watch;
      watch.path = path;
      m_Watches.push_back(std::move(watch));
    }
  }
  m_Dirty = true;
  m_Thread = std::thread(&Recorder::Run, this);
}

void Recorder::Add(int64_t milliseconds, const std::string& line) {
  // Events come from several threads; the file's times never go back.
  if (milliseconds < m_Last) milliseconds = m_Last;
  // Time 0 prepares the machine before the host starts; what came after the start comes after it.
  if (milliseconds < 1) milliseconds = 1;
  m_Last = milliseconds;
  m_Lines.push_back(Seconds(milliseconds) + " " + line);
  m_Dirty = true;
  SetEvent(m_Wake.get());
}

void Recorder::AddComment(int64_t milliseconds, const std::string& text) {
  m_Lines.push_back("# " + Seconds(milliseconds < 0 ? 0 : milliseconds) + ": " + text);
  m_Dirty = true;
  SetEvent(m_Wake.get());
}

void Recorder::AddValue(int64_t milliseconds, const String& path, const String& name, DWORD type,
                        const std::vector<BYTE>& data) {
  const std::string target = "\"HKLM\\" + Narrow(path) + "\" " + Quoted(name);
  if (type == REG_DWORD && data.size() == 4) {
    char dword[16];
    std::snprintf(dword, sizeof(dword), "dword:%08x",
                  static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24));
    Add(milliseconds, "set " + target + " " + dword);
    return;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    String text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      const WCHAR c = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
      if (c == 0) break;
      text.push_back(c);
    }
    if (Writable(text) && Writable(name)) {
      Add(milliseconds, "set " + target + " " + Quoted(text));
      return;
    }
  }
  AddComment(milliseconds, "not replayable: " + target + " holds a value of type " + std::to_string(type) + " (" +
                               std::to_string(data.size()) + " bytes), which a scenario cannot set");
}

void Recorder::AddValues(int64_t milliseconds, const String& path) {
  const Key key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE);
  if (!key) return;
  std::vector<Value> values;
  if (!Values(key.get(), &values)) return;
  for (const Value& value : values) AddValue(milliseconds, path, value.name, value.type, value.data);
}

void Recorder::DeviceAdded(const String& device_id) {
  const int64_t now = Now();
  const String guid = GuidOf(device_id);
  const bool capture = IsCapture(device_id);
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished) return;
  const String endpoint = capture ? CaptureEndpointKey(guid) : EndpointKey(guid);
  AddValues(now, endpoint + TEXT("\\Properties"));
  AddValues(now, endpoint + TEXT("\\FxProperties"));
  if (!capture) {
    AddValues(now, ApoPath(guid));
    const PresetReading preset = ReadPreset(guid);
    bool known = false;
    for (const String& file : m_Files) known = known || SameName(file, preset.path);
    if (preset.file_exists && !known) {
      m_Files.push_back(preset.path);
      Add(now, "file " + Quoted(preset.path));
    }
  }
  Add(now, "add " + Narrow(guid) + (capture ? " capture" : " render"));
  DWORD state = DEVICE_STATE_ACTIVE;
  const Key key = OpenKey(HKEY_LOCAL_MACHINE, endpoint);
  DWORD bytes = sizeof(state);
  DWORD type = REG_NONE;
  if (key && RegQueryValueExW(key.get(), TEXT("DeviceState"), nullptr, &type, reinterpret_cast<BYTE*>(&state), &bytes) ==
                 ERROR_SUCCESS &&
      type == REG_DWORD && state != DEVICE_STATE_ACTIVE)
    Add(now, "state " + Narrow(guid) + " " + StateWord(state));
}

void Recorder::DeviceRemoved(const String& device_id) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_Finished) Add(now, "remove " + Narrow(GuidOf(device_id)));
}

void Recorder::StateChanged(const String& device_id, DWORD state) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished) return;
  if (state == DEVICE_STATE_ACTIVE || state == DEVICE_STATE_DISABLED || state == DEVICE_STATE_NOTPRESENT ||
      state == DEVICE_STATE_UNPLUGGED)
    Add(now, "state " + Narrow(GuidOf(device_id)) + " " + StateWord(state));
  else
    AddComment(now, Narrow(GuidOf(device_id)) + " went into the unknown state " + std::to_string(state));
}

void Recorder::DefaultChanged(EDataFlow flow, ERole role, const String* device_id) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished) return;
  if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) {
    AddComment(now, "a default change of flow " + std::to_string(flow) + " and role " + std::to_string(role));
    return;
  }
  Add(now, "default " + (device_id ? Narrow(GuidOf(*device_id)) : std::string("none")) +
               (flow == eRender ? " render " : " capture ") + RoleWord(role));
}

void Recorder::HeadsetChanged(bool plugged) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished || !m_Setup.headset_index) return;
  const std::string index = std::to_string(*m_Setup.headset_index);
  if (!m_HeadsetKnown && !plugged) {
    // It was plugged in before the recording began: the start says so.
    m_Head.push_back("0 headset plug " + index);
    m_Head.erase(std::remove(m_Head.begin(), m_Head.end(),
                             "# The headset jack's state at the start is not known; it is taken as unplugged."),
                 m_Head.end());
  }
  m_HeadsetKnown = true;
  m_Plugged = plugged;
  Add(now - kHalfPollMs, std::string("headset ") + (plugged ? "plug " : "unplug ") + index);
  m_LibraryWrite = plugged ? kSpeakerHeadphones : kSpeakerInternal;
}

// Runs on the recorder's own thread, from Start() until Finish() sets the stop event. It reads
// the watched keys' paths, set before it starts, and takes the lock for everything else.
void Recorder::Run() {
  auto arm = [](Watch& watch) {
    if (!watch.key) {
      watch.key = OpenKey(HKEY_LOCAL_MACHINE, watch.path, KEY_QUERY_VALUE | KEY_NOTIFY);
      if (!watch.key) return;
      if (!watch.event) watch.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      ReadSnapshot(watch.key.get(), &watch.snapshot.values, &watch.snapshot.names);
    }
    if (!watch.event ||
        RegNotifyChangeKeyValue(watch.key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, watch.event.get(), TRUE) != ERROR_SUCCESS)
      watch.key.reset();  // deleted, or gone otherwise: looked for again later
  };
  for (Watch& watch : m_Watches) arm(watch);
  for (;;) {
    std::vector<HANDLE> handles = {m_Stop.get(), m_Wake.get()};
    std::vector<Watch*> watched;
    bool missing = false;
    for (Watch& watch : m_Watches) {
      if (watch.key) {
        handles.push_back(watch.event.get());
        watched.push_back(&watch);
      } else {
        missing = true;
      }
    }
    DWORD timeout = missing ? kReopenMs : INFINITE;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      if (m_Dirty) timeout = std::min<DWORD>(timeout, static_cast<DWORD>(kWriteEveryMs));
    }
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (woke == WAIT_OBJECT_0) break;
    if (woke >= WAIT_OBJECT_0 + 2 && woke < WAIT_OBJECT_0 + handles.size()) {
      Watch& watch = *watched[woke - WAIT_OBJECT_0 - 2];
      // Re-armed first, so that a write while the values are read is not missed.
      arm(watch);
      if (watch.key) Changed(watch);
    }
    for (Watch& watch : m_Watches)
      if (!watch.key) {
        arm(watch);
        if (watch.key) {
          // A key that appeared: its values are news.
          std::lock_guard<std::mutex> lock(m_Lock);
          for (const auto& [upper, value] : watch.snapshot.values)
            AddValue(Now(), watch.path, watch.snapshot.names[upper], value.first, value.second);
        }
      }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Dirty && Now() - m_WrittenAt >= kWriteEveryMs) WriteFile();
  }
}

void Recorder::Changed(Watch& watch) {
  Snapshot now;
  if (!ReadSnapshot(watch.key.get(), &now.values, &now.names)) return;
  const int64_t at = Now();
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished) return;
  const bool apo_key = SameName(watch.path, m_Setup.apo_path);
  for (const auto& [upper, value] : now.values) {
    auto before = watch.snapshot.values.find(upper);
    if (before != watch.snapshot.values.end() && before->second == value) continue;
    const String& name = now.names[upper];
    // The library's own record of a headset change that the replay's headset event makes again.
    if (apo_key && m_LibraryWrite && SameName(name, kSpeakerValue) && value.first == REG_DWORD &&
        value.second.size() == 4 && value.second[0] == *m_LibraryWrite && value.second[1] == 0 && value.second[2] == 0 &&
        value.second[3] == 0) {
      AddComment(at, "the library's headset watcher wrote " + std::to_string(*m_LibraryWrite) + " into \"HKLM\\" +
                         Narrow(watch.path) + "\" \"" + Narrow(name) + "\"");
      m_LibraryWrite.reset();
      continue;
    }
    AddValue(at, watch.path, name, value.first, value.second);
  }
  for (const auto& [upper, value] : watch.snapshot.values)
    if (now.values.count(upper) == 0)
      AddComment(at, "deleted: \"HKLM\\" + Narrow(watch.path) + "\" " + Quoted(watch.snapshot.names[upper]) +
                         ", which a scenario cannot do");
  watch.snapshot = std::move(now);
}

bool Recorder::WriteFile() {
  std::string text;
  for (const std::string& line : m_Head) text += line + "\n";
  for (const std::string& line : m_Lines) text += line + "\n";
  text += Seconds(m_Finished ? m_Last : (Now() > m_Last ? Now() : m_Last)) + " end\n";
  m_Dirty = false;
  m_WrittenAt = Now();
  std::string problem;
  if (WriteWholeFile(m_Path, text, &problem)) return true;
  if (m_Problem.empty()) {
    m_Problem = problem;
    std::fprintf(stderr, "ostrel-monitor: %s\n", problem.c_str());
  }
  return false;
}

void Recorder::Finish() {
  if (m_Thread.joinable()) {
    SetEvent(m_Stop.get());
    m_Thread.join();
  }
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Finished) return;
  const int64_t now = Now();
  if (now > m_Last) m_Last = now;
  m_Finished = true;
  WriteFile();
}

}  // namespace ostrel_monitor
