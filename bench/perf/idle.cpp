// What the watchers cost while nothing changes, and how long ShutdownNotifications takes: idle,
// while one of the watchers' own pauses runs, and the release while the watched value is
// rewritten without pause.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "bench/perf/perf.h"

#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_perf {
namespace {

constexpr double kDriverPauseMs = 350;
constexpr double kHeadsetStartMs = 600;
constexpr double kPollMs = 300;

const char* const kHeadsetState = "IZelvarEndpointInfo4::GetHeadsetState";
const char* const kInfo4Path = "IZelvarEndpointInfo4::GetRegistryPath";

// An endpoint as a laptop's speakers have it for the watchers: the codec's hardware id (a
// "VEN_14F1" codec, whose headset state the APO root key records), the APO's value and the
// driver's flags, which say internal speakers.
void AddWatchedEndpoint(ostrel_testing::Machine& machine, const String& guid) {
  machine.AddRenderEndpoint(guid);
  SetString(Properties(guid), kHardwareIdValue, kVen14F1HardwareId);
  SetDword(ApoPath(guid), kSpeakerValue, 1);
  SetDword(FxProperties(guid), kHeadphoneMode, 0);
  SetDword(FxProperties(guid), kInternalMode, 1);
}

// Waits until the headset watchers of `services` services have made their first check and a
// poll after it (the model counts their calls; on Windows their pause and a poll are waited out).
void WaitForHeadsetWatchers(int services, const CallCounts& before) {
  if (CountsCalls()) {
    WaitUntil([&] { return Difference(SnapshotCalls(), before).Of(kHeadsetState) >= 2L * services; },
              std::chrono::seconds(10), std::chrono::milliseconds(5));
    return;
  }
  SleepFor(kHeadsetStartMs + kPollMs + 200);
}

// Context switches of the process over `seconds`, or -1.
long long SwitchesOver(double seconds) {
  const long long before = ContextSwitches();
  SleepFor(seconds * 1000);
  const long long after = ContextSwitches();
  return before < 0 || after < 0 ? -1 : after - before;
}

// Threads that rewrite the APO's value of `path` without pause, each through a key of its own,
// until End() or until `cap` has passed. The data alternate: a rewrite of the same data wakes
// nobody under Wine.
class StreamWriters {
 public:
  StreamWriters(const String& path, int threads, std::chrono::milliseconds cap) : m_Start(Clock::now()) {
    for (int index = 0; index < threads; ++index)
      m_Threads.emplace_back([this, path, index, cap] {
        const Ostrel::UniqueKey key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE);
        if (!key) return;
        const DWORD codes[] = {1, 3, 2};
        for (unsigned turn = static_cast<unsigned>(index); !m_End && Clock::now() - m_Start < cap; ++turn) {
          const DWORD code = codes[turn % 3];
          if (RegSetValueExW(key.get(), kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code),
                             sizeof(code)) == ERROR_SUCCESS)
            ++m_Writes;
        }
      });
  }
  ~StreamWriters() { End(); }
  StreamWriters(const StreamWriters&) = delete;
  StreamWriters& operator=(const StreamWriters&) = delete;

  // Ends the writers; the writes per second they made.
  double End() {
    m_End = true;
    for (std::thread& thread : m_Threads)
      if (thread.joinable()) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - m_Start).count();
    return seconds > 0 ? static_cast<double>(m_Writes) / seconds : 0;
  }

 private:
  const Clock::time_point m_Start;
  std::atomic<bool> m_End{false};
  std::atomic<long> m_Writes{0};
  std::vector<std::thread> m_Threads;
};

#ifdef OSTREL_PLATFORM_MODEL
// On the model the three writers alone leave the watcher a gap in their stream (a reading that
// tells the host nothing, and no write before its next wait) within milliseconds, where under
// Wine the gaps are far apart. So on the model one more write runs inside each reading the
// watcher makes, after the key was armed and before the wait: a change is pending at every wait.
// A reading on `skipped` (the measuring thread's floor) passes the write on to the next one. The
// writes end with the writers': at `end`, or at `until`.
void WriteInsideEachReading(HKEY key, std::shared_ptr<std::atomic<bool>> end, Clock::time_point until, DWORD skipped,
                            DWORD code) {
  model::RunInsideNth("RegQueryValueExW", 1, [key, end, until, skipped, code] {
    if (*end || Clock::now() >= until) return;
    const bool write = GetCurrentThreadId() != skipped;
    if (write)
      RegSetValueExW(key, kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code), sizeof(code));
    WriteInsideEachReading(key, end, until, skipped, write ? (code == 1 ? 3 : 1) : code);
  });
}
#endif

// A release while three threads rewrite the watched value without pause: the stop is to be seen
// before the next change is taken, so that the release waits for the reading and the host's call
// in progress and not for the writers to pause. Its floor, in the same stream: one read of the
// value and one call of a host's SpeakerTypeChangedInRegistry, made on this thread.
void MeasureReleaseUnderAStream(const Options& options, const String& path, Report& report) {
  const std::string section = "shutdown";
  // A release that waits for the writers takes this long; it is measured all the same.
  const std::chrono::milliseconds cap(30000);
  std::vector<double> releases;
  std::vector<double> floors;
  double writes_per_second = 0;
  double calls_per_second = 0;
  const Ostrel::UniqueKey read_key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE);
  const Ostrel::UniqueKey write_key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE);
  if (!read_key || !write_key) {
    report.Fail("the APO settings key of the stream could not be opened");
    return;
  }
  Host floor_host;
  for (int round = 0; round < options.stream_rounds; ++round) {
    SetDword(path, kSpeakerValue, 1);
    auto host = std::make_shared<Host>();
    auto service = [&] {
      TraceCounter started(TEXT("Read speaker type: "));
      auto made = std::make_unique<Ostrel::AudioNotify>(host, path, false, false);
      if (!started.WaitFor(1)) report.Fail("the speaker-type watcher did not start");
      return made;
    }();
    auto end = std::make_shared<std::atomic<bool>>(false);
#ifdef OSTREL_PLATFORM_MODEL
    WriteInsideEachReading(write_key.get(), end, Clock::now() + cap, GetCurrentThreadId(), 3);
#endif
    StreamWriters writers(path, 3, cap);
    const Clock::time_point streamed = Clock::now();
    if (!host->WaitForChange(3)) {
      report.Fail("the stream of changes did not reach the host");
      *end = true;
      break;
    }
    SleepFor(100);

    const Clock::time_point read = Clock::now();
    BYTE data[4] = {};
    DWORD size = sizeof(data);
    RegQueryValueExW(read_key.get(), kSpeakerValue.c_str(), nullptr, nullptr, data, &size);
    floor_host.SpeakerTypeChangedInRegistry(path, Ostrel::kFF_Headphones);
    floors.push_back(Micros(Clock::now() - read).count());

    const Clock::time_point release = Clock::now();
    service->Dispose();
    const Clock::time_point released = Clock::now();
    releases.push_back(Micros(released - release).count());
    *end = true;
    const size_t calls = host->Changes();
    writes_per_second = std::max(writes_per_second, writers.End());
    calls_per_second =
        std::max(calls_per_second, static_cast<double>(calls) / std::chrono::duration<double>(released - streamed).count());
#ifdef OSTREL_PLATFORM_MODEL
    model::ClearFaults();
#endif
    service.reset();
  }
  if (releases.empty()) return;
  const double floor = Percentile(floors, 1.0);
  const std::string n = Format(" (3 writers, %zu)", releases.size());
  report.AddBound(section, "under a stream of changes: the release, worst" + n, Us(floor) + " read + host call",
                  Percentile(releases, 1.0), floor + 50000, Us, "<= floor + 50 ms");
  report.AddInfo(section, "under a stream of changes: the release, p50" + n, Us(Percentile(releases, 0.5)));
  report.AddInfo(section, "under a stream of changes: writes per second, host calls per second (best round)",
                 Count(std::round(writes_per_second)) + ", " + Count(std::round(calls_per_second)));
  report.Note("shutdown: under a stream of changes, the floor is the worst of one read of the value and one host call "
              "timed on the measuring thread in each round's stream, just before the release" +
              std::string(CountsCalls() ? "; on the model one more write runs inside each of the watcher's readings, "
                                          "so that a change is pending at every wait"
                                        : ""));
}

}  // namespace

void RunIdle(const Options& options, Report& report) {
  const std::string section = "idle";
  const double seconds = options.idle_seconds;
  ostrel_testing::Machine machine;
  ComScope com;
  const String guid = Guid(3, 0);
  AddWatchedEndpoint(machine, guid);

  // Context switches of the threads of the library (the measuring thread's are left out) show
  // each wake-up, and under Wine each registry call as well: every one is a round trip to the
  // wineserver, which the calling thread waits for. The process's own switches while nothing of
  // the library runs are taken off the figures below.
  const long long baseline = SwitchesOver(seconds);

  auto host = std::make_shared<Host>();
  {
    TraceCounter started(TEXT("Read speaker type: "));
    Ostrel::AudioNotify service(host, ApoPath(guid), false, false);
    if (!started.WaitFor(1)) report.Fail("the speaker-type watcher did not start");
    SleepFor(100);
    const CallCounts before = SnapshotCalls();
    const long long switches = SwitchesOver(seconds);
    const CallCounts idle = Difference(SnapshotCalls(), before);
    const std::string per_second = " per second, nothing changes";
    if (switches >= 0 && baseline >= 0)
      report.AddBound(section, "speaker-type watcher: context switches" + per_second,
                      "0", static_cast<double>(switches - baseline) / seconds, 1.0 / seconds, Count,
                      "0 (+-1 switch)");
    else
      report.AddInfo(section, "speaker-type watcher: context switches" + per_second, "n/a (no /proc here)");
    if (CountsCalls()) {
      report.AddBound(section, "speaker-type watcher: waits entered" + per_second, "0",
                      static_cast<double>(idle.Of("WaitForMultipleObjects")) / seconds, 0, Count, "0");
      report.AddBound(section, "speaker-type watcher: registry calls" + per_second, "0",
                      static_cast<double>(idle.Registry()) / seconds, 0, Count, "0");
    } else {
      report.AddInfo(section, "speaker-type watcher: registry calls" + per_second, "n/a (counted on the model)");
    }
    service.ShutdownNotifications();
  }

  // The headset watcher polls by design: each poll asks the component, and, when it reports no
  // headset, reads the codec's own state, which for a "VEN_14F1" codec is the APO root key's
  // value: one open, one read and one close. The vendor tests come from the cache.
  SetDword(kApoRoot, kSpeakerValue, 1);
  machine.SetApoEndpoints({{ApoPath(guid)}});
  {
    const CallCounts start = SnapshotCalls();
    Ostrel::AudioNotify service(host, ApoPath(guid), false, true);
    WaitForHeadsetWatchers(1, start);
    for (bool headset : {false, true}) {
      if (headset) {
        machine.SetApoHeadset(0, true);
        // Its next poll sees the headset and records it; the poll after that is a poll like any.
        SleepFor(2 * kPollMs + 100);
      }
      const CallCounts before = SnapshotCalls();
      const long long switches = SwitchesOver(options.poll_seconds);
      const CallCounts polled = Difference(SnapshotCalls(), before);
      const std::string state = headset ? "headset plugged" : "no headset";
      if (CountsCalls()) {
        const double polls = static_cast<double>(polled.Of(kHeadsetState));
        if (polls <= 0) {
          report.Fail("the headset watcher did not poll");
          break;
        }
        report.Note("headset watcher, " + state + ", per poll: " + polled.RegistryDetail(polls));
        report.AddBound(section, "headset watcher, " + state + ": registry calls per poll",
                        headset ? "0" : "3", static_cast<double>(polled.Registry()) / polls, headset ? 0 : 3, Count,
                        headset ? "0" : "3");
        const double component = static_cast<double>(polled.Of(kHeadsetState) + polled.Of(kInfo4Path) +
                                                     polled.Of("IZelvarEndpointInfo::GetRegistryPath"));
        report.AddBound(section, "headset watcher, " + state + ": component calls per poll", headset ? "1" : "2",
                        component / polls, headset ? 1 : 2, Count, headset ? "1" : "2");
      }
      if (switches >= 0 && baseline >= 0) {
        const double designed = 1000.0 / kPollMs;
        report.AddInfo(section, "headset watcher, " + state + ": context switches per second",
                       Count(static_cast<double>(switches - baseline) / options.poll_seconds),
                       Count(designed) + " polls");
      }
    }
    service.ShutdownNotifications();
  }
}

void RunShutdown(const Options& options, Report& report) {
  const std::string section = "shutdown";
  ostrel_testing::Machine machine;
  ComScope com;
  const int services = std::max(1, options.services);
  std::vector<String> paths;
  std::vector<ostrel_testing::FakeApoEndpoint> apo;
  for (int i = 0; i < services; ++i) {
    const String guid = Guid(4, i);
    AddWatchedEndpoint(machine, guid);
    paths.push_back(ApoPath(guid));
    apo.push_back({paths.back()});
  }
  SetDword(kApoRoot, kSpeakerValue, 1);
  machine.SetApoEndpoints(apo);
  auto host = std::make_shared<Host>();

  // Services as a host makes them: device notifications and the headset watcher both on.
  auto start_all = [&] {
    std::vector<std::unique_ptr<Ostrel::AudioNotify>> running;
    const CallCounts before = SnapshotCalls();
    for (const String& path : paths) running.push_back(std::make_unique<Ostrel::AudioNotify>(host, path, true, true));
    WaitForHeadsetWatchers(services, before);
    return running;
  };

  // Idle: the watchers in their waits. First with the speaker-type watcher alone (no device
  // notifications, no headset watcher), then as a host makes them.
  std::vector<double> alone;
  while (static_cast<int>(alone.size()) < options.shutdown_rounds) {
    std::vector<std::unique_ptr<Ostrel::AudioNotify>> running;
    {
      TraceCounter started(TEXT("Read speaker type: "));
      for (const String& path : paths) running.push_back(std::make_unique<Ostrel::AudioNotify>(host, path, false, false));
      if (!started.WaitFor(services)) report.Fail("the speaker-type watchers did not start");
    }
    SleepFor(50);
    for (auto& service : running) {
      const Clock::time_point start = Clock::now();
      service->ShutdownNotifications();
      alone.push_back(Micros(Clock::now() - start).count());
    }
  }
  std::vector<double> idle;
  while (static_cast<int>(idle.size()) < options.shutdown_rounds) {
    auto running = start_all();
    for (auto& service : running) {
      const Clock::time_point start = Clock::now();
      service->ShutdownNotifications();
      idle.push_back(Micros(Clock::now() - start).count());
    }
  }
  const std::string na = " (speaker-type watcher alone, " + std::to_string(alone.size()) + ")";
  report.AddInfo(section, "idle, p50" + na, Us(Percentile(alone, 0.50)));
  report.AddBound(section, "idle, p99" + na, "", Percentile(alone, 0.99), 5000, Us);
  const std::string n = " (both watchers, device notifications, " + std::to_string(idle.size()) + ")";
  report.AddInfo(section, "idle, p50" + n, Us(Percentile(idle, 0.50)));
  report.AddBound(section, "idle, p99" + n, "", Percentile(idle, 0.99), 5000, Us);
  report.AddInfo(section, "idle, max" + n, Us(Percentile(idle, 1.0)));

  // During the speaker-type watcher's pause after a driver key change, 100 ms into it: the pause
  // ends at the stop, so the shutdown waits for no more of it than an idle one does.
  std::vector<double> in_driver_pause;
  {
    auto running = start_all();
    for (int i = 0; i < services && static_cast<int>(in_driver_pause.size()) < options.pause_rounds; ++i) {
      Key fx(FxProperties(Guid(4, i)));
      fx.SetDword(kHeadphoneMode, 1);
      SleepFor(100);
      const Clock::time_point start = Clock::now();
      running[i]->ShutdownNotifications();
      in_driver_pause.push_back(Micros(Clock::now() - start).count());
    }
  }
  const std::string nd = " (" + std::to_string(in_driver_pause.size()) + ")";
  report.AddBound(section, "during the driver key's pause: the shutdown, p99" + nd,
                  Ms(kDriverPauseMs) + " pause, 100 ms in", Percentile(in_driver_pause, 0.99), 5000, Us);

  // During the headset watcher's start: the stop is seen after its pause, its search of the
  // component and its first check.
  std::vector<double> beyond_start;
  for (int round = 0; round < options.pause_rounds; ++round) {
    const Clock::time_point made = Clock::now();
    Ostrel::AudioNotify service(host, paths[round % services], true, true);
    SleepFor(100);
    service.ShutdownNotifications();
    beyond_start.push_back(Micros(Clock::now() - made).count() - kHeadsetStartMs * 1000);
  }
  const std::string ns = " (" + std::to_string(beyond_start.size()) + ")";
  report.AddBound(section, "during the headset watcher's start: beyond its pause, p99" + ns, "600 ms pause",
                  Percentile(beyond_start, 0.99), 5000, Us);

  MeasureReleaseUnderAStream(options, paths[0], report);
}

}  // namespace ostrel_perf
