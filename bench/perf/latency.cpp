// How long a registry write takes to reach the host's SpeakerTypeChangedInRegistry, beside the
// platform's floor: a bare RegNotifyChangeKeyValue wait, woken by a write of the same kind,
// followed by one RegQueryValueExW. Measured in two ways in one run:
//   - same write: the floor watches the very key the library watches, and one write wakes both;
//   - alternating: the floor watches a key of its own, and the writes to the two keys alternate,
//     so that neither reader shares the platform with the other while it is timed.
// Then whether any write is lost, the one made from inside the host's call included, and the
// driver key's latency, which the library's pause of 350 ms is part of.
#include <atomic>
#include <thread>

#include "bench/perf/perf.h"

#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_perf {
namespace {

constexpr double kDriverPauseMs = 350;

// The floor: a thread that does only what any watcher of the key must do, waiting for the change
// notification and reading the value, with the same four-byte read as the library's. It takes
// its time as soon as the read returns and arms the key again before it says so, so that the next
// write is seen. With a pause it sleeps that long between the wake and the read, as the library
// does for the driver key: the pause as the platform gives it. Told to arm only when asked
// (`arm_when_asked`), it waits for Rearm() between its reading and its arming, so that its arming
// does not queue at the platform in front of another reader of the same write.
class FloorWatcher {
 public:
  struct Shape {
    DWORD pause_ms = 0;
    bool arm_when_asked = false;
    // Waits as the library's watcher does, on its key's event, another key's and a stop event
    // (the two never set here), instead of on its one event.
    bool three_handles = false;
  };
  FloorWatcher(const String& path, const String& value, Shape shape)
      : m_Value(value), m_PauseMs(shape.pause_ms) {
    if (shape.three_handles)
      for (Ostrel::UniqueHandle& other : m_Others) other.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (shape.arm_when_asked) {
      m_Rearm.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      m_Armed.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
    m_Key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE | KEY_NOTIFY);
    m_Event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (m_Key && m_Event && Arm()) m_Thread = std::thread([this] { Run(); });
  }
  // The handles close after the thread has ended, when their owners go.
  ~FloorWatcher() {
    m_Stop = true;
    if (m_Event) SetEvent(m_Event.get());
    if (m_Rearm) SetEvent(m_Rearm.get());
    if (m_Thread.joinable()) m_Thread.join();
  }
  FloorWatcher(const FloorWatcher&) = delete;
  FloorWatcher& operator=(const FloorWatcher&) = delete;

  bool Works() const { return m_Thread.joinable(); }

  // Lets the floor arm again, and waits (bounded) until it has.
  void Rearm() {
    if (!m_Rearm || !m_Armed) return;
    SetEvent(m_Rearm.get());
    WaitForSingleObject(m_Armed.get(), 5000);
  }

  bool WaitFor(size_t n, Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!m_Read.wait_for(lock, std::chrono::seconds(5), [&] { return m_Times.size() >= n; })) return false;
    *when = m_Times[n - 1];
    return true;
  }

 private:
  bool Arm() {
    return RegNotifyChangeKeyValue(m_Key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_Event.get(), TRUE) ==
           ERROR_SUCCESS;
  }

  // Reads the key and the event that the constructor made; ends when the destructor sets m_Stop
  // and the event.
  void Run() {
    for (;;) {
      if (WaitFor() != WAIT_OBJECT_0 || m_Stop) return;
      if (m_PauseMs) Sleep(m_PauseMs);
      BYTE data[4] = {};
      DWORD size = sizeof(data);
      RegQueryValueExW(m_Key.get(), m_Value.c_str(), nullptr, nullptr, data, &size);
      const Clock::time_point now = Clock::now();
      if (!m_Rearm) Arm();
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Times.push_back(now);
      }
      m_Read.notify_all();
      if (m_Rearm) {
        if (WaitForSingleObject(m_Rearm.get(), INFINITE) != WAIT_OBJECT_0 || m_Stop) return;
        Arm();
        SetEvent(m_Armed.get());
      }
    }
  }

  const String m_Value;
  const DWORD m_PauseMs;
  DWORD WaitFor() {
    if (!m_Others[0] || !m_Others[1]) return WaitForSingleObject(m_Event.get(), INFINITE);
    HANDLE waits[3] = {m_Event.get(), m_Others[0].get(), m_Others[1].get()};
    return WaitForMultipleObjects(3, waits, FALSE, INFINITE);
  }

  Ostrel::UniqueKey m_Key;
  Ostrel::UniqueHandle m_Event;
  Ostrel::UniqueHandle m_Others[2];
  Ostrel::UniqueHandle m_Rearm;
  Ostrel::UniqueHandle m_Armed;
  std::atomic<bool> m_Stop{false};
  std::mutex m_Lock;
  std::condition_variable m_Read;
  std::vector<Clock::time_point> m_Times;
  std::thread m_Thread;
};

// Waits until the library's watcher is back in its wait after a change it handled, so that each
// write is timed on its own. The model counts the watcher's waits; on Windows nothing shows it,
// and a pause far longer than its re-arming and second reading stands in. Made before the
// service starts, so that its first wait counts too.
class WatcherSettle {
 public:
  WatcherSettle() : m_Seen(Waits()) {}
  bool Next() {
#ifdef OSTREL_PLATFORM_MODEL
    const bool back = WaitUntil([&] { return Waits() > m_Seen; }, std::chrono::seconds(5),
                                std::chrono::microseconds(20));
    m_Seen = Waits();
    return back;
#else
    SleepFor(2);
    return true;
#endif
  }

 private:
  static long Waits() {
#ifdef OSTREL_PLATFORM_MODEL
    return model::CallCount("WaitForMultipleObjects");
#else
    return 0;
#endif
  }
  long m_Seen;
};

struct Samples {
  std::vector<double> floor;
  std::vector<double> floor_three;  // the floor waiting on three handles (alternating runs)
  std::vector<double> library;
  long writes = 0;
  long lost = 0;
};

// APO codes in turn: internal speakers, external speakers, headphones; each differs in form
// factor from the one before.
DWORD NextCode(DWORD code) { return code == 1 ? 3 : code == 3 ? 2 : 1; }

// How the floor meets the library's watcher.
enum class Mode {
  // One write wakes both: the floor watches the library's own key. Both then read at the one
  // wineserver, which serves one after the other, and the platform signals the key's watchers in
  // a fixed order; so half the rounds run with the floor armed first, half with the library's
  // watcher first, and the samples are pooled.
  kSameWriteFloorFirst,
  kSameWriteLibraryFirst,
  // The floor watches a key of its own, and the writes to the two keys alternate, so that neither
  // reader shares the platform with the other while it is timed.
  kAlternating,
};

// One service on a machine of its own, and a floor watcher. At start the driver's flags say
// internal speakers, and so does the APO's value.
Samples MeasureApoKey(const Options& options, Mode mode, int rounds, Report& report) {
  Samples samples;
  const bool same_key = mode != Mode::kAlternating;
  ostrel_testing::Machine machine;
  ComScope com;
  const String library_path = ApoPath(Guid(1, 0));
  const String floor_path = same_key ? library_path : ApoPath(Guid(1, 1));
  SetDword(library_path, kSpeakerValue, 1);
  SetDword(floor_path, kSpeakerValue, 1);
  SetDword(FxProperties(Guid(1, 0)), kHeadphoneMode, 0);
  SetDword(FxProperties(Guid(1, 0)), kInternalMode, 1);

  std::unique_ptr<FloorWatcher> floor_watcher;
  // In the same write the floor arms again only once the library's watcher has done with the
  // round, as the library's watcher arms only after its call.
  FloorWatcher::Shape shape;
  shape.arm_when_asked = same_key;
  auto make_floor = [&] { return std::make_unique<FloorWatcher>(floor_path, kSpeakerValue, shape); };
  if (mode == Mode::kSameWriteFloorFirst) floor_watcher = make_floor();
  auto host = std::make_shared<Host>();
  WatcherSettle settle;
  std::unique_ptr<Ostrel::AudioNotify> service;
  {
    TraceCounter started(TEXT("Read speaker type: "));
    service = std::make_unique<Ostrel::AudioNotify>(host, library_path, false, false);
    if (!started.WaitFor(1)) {
      report.Fail("the speaker-type watcher did not start");
      return samples;
    }
  }
  if (!settle.Next()) report.Fail("the speaker-type watcher never waited");
  if (!floor_watcher) floor_watcher = make_floor();
  FloorWatcher& floor = *floor_watcher;
  if (!floor.Works()) {
    report.Fail("the floor watcher could not arm its key");
    return samples;
  }
  Key library_key(library_path);
  Key floor_key(floor_path);

  DWORD code = 1;
  size_t told = 0;
  size_t floor_reads = 0;
  auto time_library = [&]() -> bool {
    const Clock::time_point written = Clock::now();
    library_key.SetDword(kSpeakerValue, code);
    Clock::time_point called;
    ++samples.writes;
    if (!host->WaitForChange(++told, &called)) {
      ++samples.lost;
      report.Fail(std::string("a write of the APO value was lost (") + (same_key ? "same write" : "alternating") + ")");
      return false;
    }
    samples.library.push_back(Micros(called - written).count());
    if (same_key) {
      Clock::time_point read;
      if (floor.WaitFor(++floor_reads, &read)) samples.floor.push_back(Micros(read - written).count());
    }
    const bool back = settle.Next();
    if (same_key) floor.Rearm();
    return back;
  };
  auto time_floor = [&] {
    const Clock::time_point written = Clock::now();
    floor_key.SetDword(kSpeakerValue, code);
    Clock::time_point read;
    if (floor.WaitFor(++floor_reads, &read)) samples.floor.push_back(Micros(read - written).count());
  };
  // In the alternating runs a second floor waits on three handles, as the library's watcher does.
  std::unique_ptr<FloorWatcher> three;
  std::unique_ptr<Key> three_key;
  size_t three_reads = 0;
  if (!same_key) {
    const String three_path = ApoPath(Guid(1, 2));
    SetDword(three_path, kSpeakerValue, 1);
    FloorWatcher::Shape three_shape;
    three_shape.three_handles = true;
    three = std::make_unique<FloorWatcher>(three_path, kSpeakerValue, three_shape);
    three_key = std::make_unique<Key>(three_path);
  }
  auto time_three = [&] {
    const Clock::time_point written = Clock::now();
    three_key->SetDword(kSpeakerValue, code);
    Clock::time_point read;
    if (three->WaitFor(++three_reads, &read)) samples.floor_three.push_back(Micros(read - written).count());
  };

  for (int round = 0; round < rounds; ++round) {
    code = code == 1 ? 3 : 1;
    if (same_key) {
      if (!time_library()) break;
      SleepFor(1);
      continue;
    }
    // Each of the three readers goes first, second and third in turn.
    bool kept = true;
    for (int turn = 0; turn < 3 && kept; ++turn) {
      switch ((round + turn) % 3) {
        case 0: time_floor(); break;
        case 1: kept = time_library(); break;
        default: time_three(); break;
      }
      SleepFor(1);
    }
    if (!kept) break;
  }

  // A write made from inside the host's call, on the watcher's own thread, while the watcher is
  // busy with the change before it.
  if (!same_key) {
    const int inside_rounds = std::max(3, options.rounds / 20);
    for (int round = 0; round < inside_rounds && samples.lost == 0; ++round) {
      const DWORD first = NextCode(code);
      const DWORD second = NextCode(first);
      // The hook may still run after this round is over (the call is counted as it enters), so
      // what it reads is its own.
      auto written = std::make_shared<std::atomic<bool>>(false);
      const HKEY key = library_key.get();
      host->SetInside([written, key, second](FormFactor) {
        if (!written->exchange(true))
          RegSetValueExW(key, kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&second),
                         sizeof(second));
      });
      library_key.SetDword(kSpeakerValue, first);
      samples.writes += 2;
      told += 2;
      if (!host->WaitForChange(told - 1) || !host->WaitForChange(told, nullptr, nullptr, std::chrono::seconds(2))) {
        samples.lost += host->Changes() >= told - 1 ? 1 : 2;
        report.Fail("a write made during the host's call was lost");
        break;
      }
      host->SetInside(nullptr);
      code = second;
      settle.Next();
    }
    host->SetInside(nullptr);
  }
  service->ShutdownNotifications();
  return samples;
}

struct DriverSamples {
  std::vector<double> floor;    // write to read of the bare watcher with the same pause
  std::vector<double> library;  // write to the host's call
  long writes = 0;
  long lost = 0;
};

// Several services, each with an endpoint of its own, and a bare watcher with the same pause on a
// key of its own; in each round every one's headphone flag is written, 10 ms apart, so that no two
// of them read or call at the same time. The flag alternates between 1 (headphones: the library
// reads one flag) and 0 (then it reads the other two: internal speakers).
DriverSamples MeasureDriverKey(const Options& options, Report& report) {
  DriverSamples samples;
  ostrel_testing::Machine machine;
  ComScope com;
  const int services = std::max(1, options.services);
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::unique_ptr<Ostrel::AudioNotify>> running;
  std::vector<std::unique_ptr<Key>> keys;
  {
    TraceCounter started(TEXT("Read speaker type: "));
    for (int i = 0; i <= services; ++i) {
      const String guid = Guid(2, i);
      SetDword(ApoPath(guid), kSpeakerValue, 1);
      SetDword(FxProperties(guid), kHeadphoneMode, 0);
      SetDword(FxProperties(guid), kInternalMode, 1);
      keys.push_back(std::make_unique<Key>(FxProperties(guid)));
      if (i == services) break;  // the floor's
      hosts.push_back(std::make_shared<Host>());
      running.push_back(std::make_unique<Ostrel::AudioNotify>(hosts.back(), ApoPath(guid), false, false));
    }
    if (!started.WaitFor(services)) {
      report.Fail("the speaker-type watchers did not start");
      return samples;
    }
  }
  FloorWatcher::Shape shape;
  shape.pause_ms = static_cast<DWORD>(kDriverPauseMs);
  FloorWatcher floor(FxProperties(Guid(2, services)), kHeadphoneMode, shape);
  if (!floor.Works()) {
    report.Fail("the floor watcher could not arm its key");
    return samples;
  }
  SleepFor(50);
  for (int round = 0; round < options.driver_rounds; ++round) {
    const DWORD headphones = round % 2 == 0 ? 1 : 0;
    std::vector<Clock::time_point> written(services + 1);
    for (int i = 0; i <= services; ++i) {
      written[i] = Clock::now();
      keys[i]->SetDword(kHeadphoneMode, headphones);
      if (i < services) SleepFor(10);
    }
    samples.writes += services + 1;
    for (int i = 0; i <= services; ++i) {
      Clock::time_point when;
      const bool came = i < services ? hosts[i]->WaitForChange(round + 1, &when) : floor.WaitFor(round + 1, &when);
      if (!came) {
        ++samples.lost;
        report.Fail(i < services ? "a write of a driver flag was lost" : "the floor watcher missed a write");
        continue;
      }
      (i < services ? samples.library : samples.floor).push_back(Micros(when - written[i]).count());
    }
    if (samples.lost) break;
    SleepFor(20);
  }
  for (auto& service : running) service->ShutdownNotifications();
  return samples;
}

std::vector<double> Less(std::vector<double> samples, double microseconds) {
  for (double& sample : samples) sample -= microseconds;
  return samples;
}

}  // namespace

void RunLatency(const Options& options, Report& report) {
  Samples same = MeasureApoKey(options, Mode::kSameWriteFloorFirst, options.rounds / 2, report);
  const Samples same_second = MeasureApoKey(options, Mode::kSameWriteLibraryFirst, options.rounds - options.rounds / 2, report);
  same.floor.insert(same.floor.end(), same_second.floor.begin(), same_second.floor.end());
  same.library.insert(same.library.end(), same_second.library.begin(), same_second.library.end());
  same.writes += same_second.writes;
  same.lost += same_second.lost;
  const Samples alternating = MeasureApoKey(options, Mode::kAlternating, options.rounds, report);
  const DriverSamples driver = MeasureDriverKey(options, report);

  const std::string section = "latency";
  // The goals are judged on the alternating runs, where each reader has the platform to itself;
  // in the same write, the two share it.
  const std::string alt = " (alternating, " + std::to_string(alternating.library.size()) + ")";
  report.AddRatio(section, "APO value write -> host, p50" + alt, Percentile(alternating.floor, 0.50),
                  Percentile(alternating.library, 0.50), 1.10, Us);
  report.AddRatio(section, "APO value write -> host, p99" + alt, Percentile(alternating.floor, 0.99),
                  Percentile(alternating.library, 0.99), 1.30, Us);
  report.AddInfo(section, "APO value write -> host, max" + alt, Us(Percentile(alternating.library, 1.0)),
                 Us(Percentile(alternating.floor, 1.0)));
  for (double p : {0.50, 0.99}) {
    const double floor = Percentile(alternating.floor_three, p);
    const double measured = Percentile(alternating.library, p);
    report.Add({section, Format("APO value write -> host, p%.0f, floor waiting on three handles", p * 100) + alt,
                Us(floor), Us(measured), floor > 0 ? Ratio(measured / floor) : "-", "", ""});
  }
  const std::string one = " (same write, " + std::to_string(same.library.size()) + ")";
  for (double p : {0.50, 0.99}) {
    const double floor = Percentile(same.floor, p);
    const double measured = Percentile(same.library, p);
    report.Add({section, Format("APO value write -> host, p%.0f", p * 100) + one, Us(floor), Us(measured),
                floor > 0 ? Ratio(measured / floor) : "-", "", ""});
  }

  const long writes = same.writes + alternating.writes + driver.writes;
  const long lost = same.lost + alternating.lost + driver.lost;
  report.Add({section, "writes lost, of " + std::to_string(writes) + " (incl. during the host's call)", "0",
              std::to_string(lost), "", "0", lost == 0 ? "ok" : "MISSED"});

  // The driver key: its pause, and beyond it no more than the floor's p99. The platform's own
  // pause is shown too: a bare watcher with the same Sleep, reading one flag.
  const double pause_us = kDriverPauseMs * 1000;
  const double floor_p99 = Percentile(alternating.floor, 0.99);
  const std::string n = " (" + std::to_string(driver.library.size()) + ")";
  const std::vector<double> beyond = Less(driver.library, pause_us);
  const std::vector<double> floor_beyond = Less(driver.floor, pause_us);
  report.AddRatio(section, "driver flag write -> host, less 350 ms, p99 / floor's p99" + n, floor_p99,
                  Percentile(beyond, 0.99), 1.00, Us);
  for (double p : {0.50, 0.99}) {
    const double floor = Percentile(floor_beyond, p);
    const double measured = Percentile(beyond, p);
    report.Add({section, Format("driver flag write -> host, less 350 ms, p%.0f / with Sleep(350)", p * 100) + n,
                Us(floor), Us(measured), floor > 0 ? Ratio(measured / floor) : "-", "", ""});
  }
  report.Note("latency: the goals are judged on the alternating runs; the same-write rows pool rounds with the floor "
              "armed first and with the library's watcher armed first");
  report.Note("latency: the driver rows' floor is the APO floor's p99 (alternating), then a bare watcher that "
              "sleeps 350 ms between its wake and its one read");
}

}  // namespace ostrel_perf
