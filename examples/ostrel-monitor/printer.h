// The monitor's output: one line per event, from any thread,
//   <seconds> <thread> <kind> <name> key=value ...
// or, with --json, one JSON object per line with the same members ("t", "thread", "kind",
// "name", then the fields). Texts are quoted; numbers and booleans are not, and are JSON numbers
// and booleans.
//
// The thread column says what the thread is, the same in every run: the host's own thread, the
// platform's notification thread, the service's speaker-type and headset watchers, a preset
// thread, or another thread of the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace ostrel_monitor {

namespace thread_name {
constexpr const char* kHost = "host";
constexpr const char* kPlatform = "platform";  // Core Audio's notification thread
constexpr const char* kWatcher = "watcher";    // the speaker-type watcher
constexpr const char* kHeadset = "headset";    // the headset watcher
constexpr const char* kPreset = "preset";      // a preset-registration thread
constexpr const char* kLibrary = "library";    // any other thread
}  // namespace thread_name

struct Field {
  enum Type { kText, kNumber, kBoolean };
  std::string name;
  Type type = kText;
  std::string text;
  int64_t number = 0;
  bool boolean = false;

  static Field Text(std::string name, std::string value);
  static Field Number(std::string name, int64_t value);
  static Field Boolean(std::string name, bool value);
};
using Fields = std::vector<Field>;

// A line as it was printed, for what is made of the lines afterwards (the bundle's report).
struct Entry {
  int64_t milliseconds = 0;
  std::string thread;
  std::string kind;
  std::string name;
  Fields fields;
};

class Printer {
 public:
  // The thread that makes the printer is the host's; times count from now.
  Printer(std::FILE* out, bool json);

  // Names the calling thread, for this line and the lines after it.
  void NameThread(const char* name);
  void Line(const std::string& kind, const std::string& name, const Fields& fields = {});

  // From now on each line is kept too (Kept returns them), up to a bound; the lines past it are
  // counted, not kept.
  void Keep(size_t most);
  std::vector<Entry> Kept(size_t* dropped = nullptr);
  // No line is written any more from when this returns (they are still kept), so that the file
  // may be closed while threads that nobody waits for may still print.
  void Detach();

 private:
  std::FILE* m_Out;
  bool m_Json;
  bool m_Keeping = false;
  size_t m_Most = 0;
  size_t m_Dropped = 0;
  std::vector<Entry> m_Kept;
  std::chrono::steady_clock::time_point m_Start;
  std::mutex m_Lock;
  std::map<DWORD, const char*> m_Threads;
};

// `text` (UTF-8) as a JSON string, quotes included.
std::string JsonText(const std::string& text);

// Prints "ostrel-monitor: <message>" on stderr, readable whatever it quotes, and returns 2: the
// exit status of a faulty option, file or scenario.
int Refuse(const std::string& message);

}  // namespace ostrel_monitor
