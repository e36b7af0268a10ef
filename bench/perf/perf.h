// ostrel-perf: the library's figures beside the platform's own floor, on both platforms the
// library builds for (the Windows build under Wine, and the model of Windows natively). What the
// sections share: the options, the table they fill, the host's callback, registry helpers and
// the counters that each platform offers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/owners.h"
#include "ostrel/Ostrel.h"
#include "ostrel/Trace.h"
#include "platform/win32.h"
#include "testing/com_scope.h"
#include "testing/machine.h"
#include "testing/names.h"
#include "testing/native_view.h"
#include "testing/text.h"
#include "testing/wait.h"

namespace ostrel_perf {

using Ostrel::FormFactor;
using Ostrel::String;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// How much of each section runs. The defaults give the figures; --smoke runs a few rounds of
// everything, to show that the program still works.
struct Options {
  int rounds = 2000;         // writes of the APO settings value, in each of the two latency runs
  int driver_rounds = 12;    // rounds of driver flag writes, one per service in each round
  int services = 8;          // services at once (driver latency, memory, idle shutdown)
  int shutdown_rounds = 96;  // idle shutdowns timed
  int pause_rounds = 8;      // shutdowns timed during each of the two pauses
  int stream_rounds = 10;    // releases timed while the watched value is rewritten without pause
  int storm = 1000;          // arrivals in the storm
  double idle_seconds = 1.0;
  double poll_seconds = 3.0;
  std::vector<int> endpoints{16, 64, 256};
  std::vector<int> values{8, 32};
  int scan_repeats = 5;
  std::vector<int> large{1000, 10000};  // endpoints of the machines loaded from .reg text
  int query_calls = 500;                // calls of each query timed
  std::vector<std::string> sections;  // empty: all
  bool smoke = false;
};

// One line of the table. Texts are formatted where the figure is known; an empty floor, ratio or
// goal means that the figure has none.
struct Row {
  std::string section;
  std::string figure;
  std::string floor;
  std::string measured;
  std::string ratio;
  std::string goal;
  std::string verdict;  // "ok", "MISSED", or empty for a figure without a goal
};

class Report {
 public:
  void Add(Row row) { m_Rows.push_back(std::move(row)); }
  // A figure whose goal is a bound on a ratio: the ratio is shown and judged against `bound`.
  void AddRatio(const std::string& section, const std::string& figure, double floor, double measured,
                double bound, std::string (*format)(double));
  // A figure with an upper bound of its own (no floor).
  void AddBound(const std::string& section, const std::string& figure, const std::string& floor,
                double measured, double bound, std::string (*format)(double),
                const std::string& goal_text = std::string());
  void AddInfo(const std::string& section, const std::string& figure, const std::string& measured,
               const std::string& floor = std::string());
  // Something went wrong that is not a figure (a write lost, a callback that never came): the
  // program ends with status 1.
  void Fail(const std::string& what);
  void Note(const std::string& text) { m_Notes.push_back(text); }

  void Print(std::FILE* out) const;
  bool Failed() const { return !m_Failures.empty(); }

 private:
  std::vector<Row> m_Rows;
  std::vector<std::string> m_Notes;
  std::vector<std::string> m_Failures;
};

// ---- Formatting --------------------------------------------------------------------------------

std::string Format(const char* format, ...);
std::string Us(double microseconds);   // "93.4 us", "12.31 ms"
std::string Ms(double milliseconds);   // "350.2 ms"
std::string Count(double count);       // "3", "3.25"
std::string Bytes(double bytes);       // "1.23 MiB", "16.0 KiB"
std::string Ratio(double ratio);       // "1.04"

// ---- Statistics --------------------------------------------------------------------------------

// The nearest-rank percentile (p in 0..1) of the samples; 0 for none.
double Percentile(std::vector<double> samples, double p);

// ---- Names -------------------------------------------------------------------------------------

// Registry paths, value names and the keys of an endpoint, as testing/names.h spells them, and
// Narrow (testing/text.h).
using namespace ostrel_testing::names;
using ostrel_testing::Narrow;

// The subsystem id of kVen14F1HardwareId (testing/names.h), which names its preset files.
inline const String kSsid = TEXT("103C3059");
inline const String kPresetWritten = TEXT("Set value, error code 0");

String Text(const std::string& narrow);
// The i-th endpoint GUID of a section (`series` keeps sections' endpoints apart), in braces.
String Guid(int series, int index);

// ---- Registry (HKEY_LOCAL_MACHINE, in the audio stack's view, where the library looks) ----------

bool CreateKey(const String& path);
bool SetDword(const String& path, const String& name, DWORD value);
bool SetString(const String& path, const String& name, const String& text);
bool SetClassesRootString(const String& path, const String& name, const String& text);
// `count` plain string values that name no vendor and carry no subsystem id.
bool AddFillerValues(const String& path, int count);
// The number of values of the key; -1 when it cannot be read.
long ValueCount(const String& path);

// A key opened once, for writes that must cost one call each.
class Key {
 public:
  explicit Key(const String& path, REGSAM access = KEY_SET_VALUE);
  HKEY get() const { return m_Key.get(); }
  bool SetDword(const String& name, DWORD value) const;

 private:
  Ostrel::UniqueKey m_Key;
};

// Opens `path` under `root` in the audio stack's view; an empty owner when it fails.
Ostrel::UniqueKey OpenKey(HKEY root, const String& path, REGSAM access);

// ---- The host ----------------------------------------------------------------------------------

// Remembers when each speaker-type change came (taken at the entry of the call, before anything
// else) and counts arrivals. `inside` runs inside each speaker-type call, after the time is taken.
class Host : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const String&) override {}
  void DeviceAdded(const String&) override;
  void SpeakerTypeChangedInRegistry(const String&, FormFactor form_factor) override;

  // Waits (at most `patience`) for the n-th speaker-type change (1-based); its time and form factor.
  bool WaitForChange(size_t n, Clock::time_point* when = nullptr, FormFactor* form_factor = nullptr,
                     std::chrono::milliseconds patience = std::chrono::seconds(5));
  bool WaitForArrivals(long n, std::chrono::milliseconds patience);
  size_t Changes();
  void SetInside(std::function<void(FormFactor)> inside);

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<Clock::time_point> m_Times;
  std::vector<FormFactor> m_Forms;
  long m_Arrivals = 0;
  std::function<void(FormFactor)> m_Inside;
};

// Counts the library's trace texts that start with `prefix` while it lives. One at a time.
class TraceCounter {
 public:
  explicit TraceCounter(String prefix);
  ~TraceCounter();
  TraceCounter(const TraceCounter&) = delete;
  TraceCounter& operator=(const TraceCounter&) = delete;
  long Count();
  bool WaitFor(long n, std::chrono::milliseconds patience = std::chrono::seconds(5));

 private:
  static void Receive(const String& text, void* context);
  const String m_Prefix;
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  long m_Count = 0;
};

using ostrel_testing::ComScope;  // COM on the calling thread, as a host has it

// testing/wait.h's, polling finer: a wait that ends a measurement adds at most `step` to it.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience,
                      std::chrono::microseconds step = std::chrono::microseconds(200)) {
  return ostrel_testing::WaitUntil(done, patience, step);
}

void SleepFor(double milliseconds);

// ---- What each platform can count --------------------------------------------------------------

// Calls per function, as the model counts them; empty on Windows, where nothing counts them.
struct CallCounts {
  std::map<std::string, long> by_name;
  long Of(const std::string& name) const;
  long Registry() const;  // every Reg* function
  // "RegCloseKey 1, RegOpenKeyExW 1, ...", each count divided by `per`.
  std::string RegistryDetail(double per = 1) const;
};
bool CountsCalls();  // true on the model
CallCounts SnapshotCalls();
CallCounts Difference(const CallCounts& later, const CallCounts& earlier);

// Context switches so far of every thread of this process but the calling one (on Windows: but
// the first one, which must be the calling one), voluntary and not, from the system's own
// accounting (/proc, which Wine shows as Z:\proc); -1 when it cannot be read.
long long ContextSwitches();

// Memory that the process has committed: private committed regions of its address space
// (VirtualQuery). Windows only; -1 on the model.
long long CommittedBytes();
// The pages of the process that are resident (its working set): what a thread's stack really
// uses, where Wine commits a stack in full when the thread starts. Windows only; -1 on the model.
long long ResidentBytes();
// The threads of this process now; -1 where they cannot be counted.
long ThreadCount();
// The size of the library's file, and its path; -1 where it is not a file of its own.
long long LibraryFileSize(std::string* path);

// ---- The sections ------------------------------------------------------------------------------

void RunLatency(const Options& options, Report& report);
void RunIdle(const Options& options, Report& report);
void RunShutdown(const Options& options, Report& report);
void RunMemory(const Options& options, Report& report);
void RunScans(const Options& options, Report& report);
void RunQueries(const Options& options, Report& report);

}  // namespace ostrel_perf
