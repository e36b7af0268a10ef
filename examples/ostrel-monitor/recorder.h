// --record FILE: what happens on the machine while the host runs, written as a scenario that
// `--scenario FILE` replays on the model with the `--machine` of the same capture.
//
// What it writes, each at its time since the recording began (the host's start):
// - at time 0, the preset files that exist for the endpoints then (`file`), and the headset jack's
//   state when it is known (`headset plug`);
// - an endpoint's arrival as Core Audio reports it: the values of its Properties, FxProperties and
//   APO settings keys (`set`), its preset file if it exists (`file`), then `add` and, for an
//   endpoint that arrives inactive, its `state`;
// - removals, state changes and default changes (`remove`, `state`, `default`), one role a line;
// - writes of the values the library watches for the host's endpoint (its APO settings key and its
//   FxProperties), as `set` lines; the library's own write of a headset change is written as a
//   comment, since the replayed headset event makes the library write it again;
// - headset changes as the library's headset watcher reports them (`headset plug|unplug`), for
//   the APO endpoint that the host watches, half a poll (150 ms) before the watcher saw them;
// - `end` when the host stops.
// What a scenario cannot say (a value of another type, a deleted value) is written as a comment.
//
// The file always holds a complete scenario of what happened so far, ending in `end`: it is
// written anew after each event, at most every 200 ms, and at the stop.
//
// Threads: the event calls come from Core Audio's notification thread and the library's threads;
// each takes the recorder's lock. The recorder's own thread watches the registry keys and writes
// the file; Finish() ends and joins it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/owners.h"
#include "text.h"

namespace ostrel_monitor {

// `text` in double quotes as a scenario reads it back as itself.
std::string ScenarioQuoted(const String& text);

struct RecordStart {
  String watched_guid;                  // the host's endpoint, or empty when it has none
  String apo_path;                      // its APO settings path
  std::optional<size_t> headset_index;  // its place among the APO component's endpoints
  std::optional<bool> headset_plugged;  // the jack's state at the start, when known
  std::vector<String> render_guids;     // the render endpoints present at the start
  std::string about;                    // a comment on the machine recorded
};

class Recorder {
 public:
  // Opens `path` (UTF-8) for writing; null with the problem when it cannot be written.
  static std::unique_ptr<Recorder> Open(const std::string& path, std::string* problem);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The recording's time 0: what the machine holds now, and the watch of the host's keys.
  void Start(const RecordStart& start);

  void DeviceAdded(const String& device_id);
  void DeviceRemoved(const String& device_id);
  void StateChanged(const String& device_id, DWORD state);
  void DefaultChanged(EDataFlow flow, ERole role, const String* device_id);
  // The library's headset watcher saw the jack change, and is about to write its speaker type.
  void HeadsetChanged(bool plugged);

  // Writes `end` and the file a last time, and stops the recorder's thread.
  void Finish();

 private:
  struct Snapshot {
    std::map<String, std::pair<DWORD, std::vector<BYTE>>> values;  // by name as the registry compares it
    std::map<String, String> names;                                 // as spelt
  };
  struct Watch {
    String path;  // under HKEY_LOCAL_MACHINE
    Ostrel::UniqueKey key;
    Ostrel::UniqueHandle event;
    Snapshot snapshot;
  };

  explicit Recorder(std::string path);
  void Run();
  void Changed(Watch& watch);
  // Appends a line at `milliseconds`; the caller holds m_Lock.
  void Add(int64_t milliseconds, const std::string& line);
  void AddComment(int64_t milliseconds, const std::string& text);
  void AddValues(int64_t milliseconds, const String& path);
  void AddValue(int64_t milliseconds, const String& path, const String& name, DWORD type, const std::vector<BYTE>& data);
  int64_t Now() const;
  bool WriteFile();

  const std::string m_Path;
  int64_t m_Start = 0;  // the steady clock's milliseconds at time 0
  std::mutex m_Lock;
  std::vector<std::string> m_Head;   // comments and time-0 lines
  std::vector<std::string> m_Lines;  // the events after them
  int64_t m_Last = 0;                // the latest time written: times never go back
  std::vector<String> m_Files;       // preset files written as present
  RecordStart m_Setup;
  bool m_HeadsetKnown = false;
  bool m_Plugged = false;
  std::optional<DWORD> m_LibraryWrite;  // the speaker type the headset watcher is about to write
  bool m_Dirty = false;
  bool m_Finished = false;
  int64_t m_WrittenAt = -1000;
  std::string m_Problem;  // the first write that failed
  Ostrel::UniqueHandle m_Stop;
  Ostrel::UniqueHandle m_Wake;
  std::vector<Watch> m_Watches;  // the recorder's thread's own
  std::thread m_Thread;
};

}  // namespace ostrel_monitor
