// The speaker-type watcher as the host sees it: which changes of the endpoint's APO settings value
// and of its audio driver's flags reach SpeakerTypeChangedInRegistry, and with what. Everything
// here is registry only, so it runs on the model and under Wine alike.
//
// The watcher compares form factors, not raw codes: the APO numbers its codes 1 internal,
// 2 headphones, 3 external; the driver reading gives 0 internal, 1 external, 2 headphones and
// 3 for no decision. The host hears of a reading whose form factor differs from the last one.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kGuid = TEXT("{8A2F41C6-3B0D-4E57-9C1A-5D7E0B9F2A14}");

// The watcher's pause after a driver key change, before it reads the flags.
constexpr std::chrono::milliseconds kDriverPause{350};

enum class Key { Apo, Driver };

// One value set under one of the two watched keys; without a value, the value is deleted.
struct Write {
  Key key;
  String name;
  std::optional<DWORD> value;
};

Write Apo(DWORD value) { return {Key::Apo, kSpeakerValue, value}; }
Write HeadphoneMode(DWORD value) { return {Key::Driver, kHeadphoneMode, value}; }
Write Redirect(DWORD value) { return {Key::Driver, kRedirectHeadphone, value}; }
Write InternalMode(DWORD value) { return {Key::Driver, kInternalMode, value}; }
// An effect setting beside the driver's flags under "FxProperties": its changes wake the watcher
// like any other.
Write EffectSetting(DWORD value) {
  return {Key::Driver, TEXT("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13"), value};
}

// How long a write that the host is not to hear of is given to show a call all the same: far
// longer than the watcher takes on either platform. It also keeps that write apart from the next
// one, which would otherwise be taken in by the same reading.
std::chrono::milliseconds Grace(const Write& write) {
  return write.key == Key::Driver ? kDriverPause + std::chrono::milliseconds(400) : std::chrono::milliseconds(250);
}

// A fresh machine with the endpoint's two watched keys, and the host of one service.
class SpeakerTypeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { UsePath(ApoPath(kGuid)); }

  void UsePath(const String& path) {
    m_Path = path;
    CreateKey(m_Path);
    CreateKey(FxProperties(kGuid));
  }

  String KeyOf(Key key) const { return key == Key::Apo ? m_Path : FxProperties(kGuid); }

  void Apply(const std::vector<Write>& writes) {
    for (const Write& write : writes) {
      if (write.value)
        SetDword(KeyOf(write.key), write.name, *write.value);
      else
        DeleteValue(KeyOf(write.key), write.name);
    }
  }

  // Starts the service with the speaker-type watcher alone and waits for its start-up reading,
  // which it reports once it has armed both keys: every write from then on is seen.
  void Start(DWORD start_code) {
    m_Service = std::make_unique<Ostrel::AudioNotify>(m_Host, m_Path, false, false);
    ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: ") + Decimal(start_code)))
        << "the watcher did not report its start-up reading " << start_code;
  }

  // Applies `writes` and waits until the host has heard of them, when it is to (`told`), or
  // until their grace is over, when it is not; then checks that the host has heard of `expected`
  // and nothing more.
  void Play(const std::vector<Write>& writes, std::optional<FormFactor> told, std::vector<Call>& expected) {
    Apply(writes);
    if (told) {
      expected.push_back(SpeakerTypeCall(m_Path, *told));
      ASSERT_TRUE(m_Host->WaitForCount(expected.size())) << "the host was not told";
    } else {
      std::this_thread::sleep_for(Grace(writes.front()));
    }
    EXPECT_EQ(expected, m_Host->Calls());
  }

  static String Decimal(DWORD value) {
    String text;
    for (char c : std::to_string(value)) text.push_back(static_cast<WCHAR>(c));
    return text;
  }

  Machine m_Machine;
  ComScope m_Com;
  TraceRecorder m_Trace;
  std::shared_ptr<RecordingCallback> m_Host = std::make_shared<RecordingCallback>();
  String m_Path;
  std::unique_ptr<Ostrel::AudioNotify> m_Service;
};

// ---- Scenarios: a start-up state and a sequence of changes -------------------------------------
//
// A step that expects a call always writes data other than what the value holds: Wine does not
// signal a rewrite of the same data.

struct Step {
  std::vector<Write> writes;
  std::optional<FormFactor> told;  // what the host hears, or nothing
};

struct Scenario {
  const char* name;
  std::vector<Write> start;  // values in place before the service starts
  DWORD start_code;          // the start-up reading that the watcher traces
  std::vector<Step> steps;
  bool several_braces = false;  // the APO settings path holds a "{...}" before the endpoint GUID
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) { return out << scenario.name; }

class SpeakerTypeScenario : public SpeakerTypeWatcherTest,
                            public ::testing::WithParamInterface<Scenario> {};

TEST_P(SpeakerTypeScenario, TellsTheHostWhatChanged) {
  const Scenario& scenario = GetParam();
  if (scenario.several_braces)
    UsePath(ApoPath(TEXT("{11111111-2222-3333-4444-555555555555}\\Endpoints\\")) + kGuid);
  Apply(scenario.start);
  ASSERT_NO_FATAL_FAILURE(Start(scenario.start_code));
  EXPECT_EQ(0u, m_Host->Count()) << "the host is never called at start";

  // Both keys are watched from the start, whether their values read then or not: the scenarios'
  // first writes to each key must be told.
  std::vector<Call> expected;
  for (size_t index = 0; index < scenario.steps.size(); ++index) {
    SCOPED_TRACE("step " + std::to_string(index + 1));
    const Step& step = scenario.steps[index];
    ASSERT_NO_FATAL_FAILURE(Play(step.writes, step.told, expected));
  }
  // A call that comes late, after the last one the host was to hear of, shows here.
  if (scenario.steps.back().told) {
    std::this_thread::sleep_for(Grace(scenario.steps.back().writes.front()));
    EXPECT_EQ(expected, m_Host->Calls());
  }

  Stopwatch shutdown;
  m_Service->ShutdownNotifications();
  EXPECT_LT(shutdown.Elapsed(), std::chrono::milliseconds(2000));
  for (const Call& call : m_Host->Calls()) EXPECT_NE(call.thread, GetCurrentThreadId());
}

const Scenario kScenarios[] = {
    {"ApoValue",
     {Apo(1)},
     1,
     {
         {{Apo(3)}, kFF_ExternalSpeakers},
         {{Apo(3)}, std::nullopt},  // the same value again
         {{Apo(7)}, std::nullopt},  // a code without a form factor
         {{Apo(1)}, kFF_InternalSpeakers},
         {{Apo(2)}, kFF_Headphones},
     }},
    // Driver flags, each time from another form factor.
    {"HeadphoneModeOne", {HeadphoneMode(0), InternalMode(1)}, 0, {{{HeadphoneMode(1)}, kFF_Headphones}}},
    {"RedirectOne", {HeadphoneMode(0), InternalMode(1)}, 0, {{{Redirect(1)}, kFF_Headphones}}},
    {"InternalModeOne",
     {HeadphoneMode(1)},
     2,
     {{{HeadphoneMode(0), Redirect(0), InternalMode(1)}, kFF_InternalSpeakers}}},
    {"InternalModeZero", {HeadphoneMode(0), InternalMode(1)}, 0, {{{InternalMode(0)}, kFF_ExternalSpeakers}}},
    // A headphone flag alone at 0 decides nothing; the next decision is told again.
    {"OnlyHeadphoneFlagZero",
     {HeadphoneMode(1)},
     2,
     {{{HeadphoneMode(0)}, std::nullopt}, {{HeadphoneMode(1)}, kFF_Headphones}}},
    // Start-up readings.
    {"StartReadsZeroAndArmsBoth",
     {Apo(2), HeadphoneMode(0), InternalMode(1)},
     0,
     {{{Apo(3)}, kFF_ExternalSpeakers}, {{HeadphoneMode(1)}, kFF_Headphones}}},
    // Every key that opens is watched from the start, whether or not its values read then: on a
    // machine as an installer leaves it, the APO's value and the driver's flags are made later,
    // and the first reading that has a form factor is told.
    {"NothingReadsAtStart",
     {},
     3,
     {{{Apo(1)}, kFF_InternalSpeakers}, {{HeadphoneMode(1)}, kFF_Headphones}}},
    {"ApoValueCreatedAfterTheStart",
     {HeadphoneMode(1)},
     2,
     {{{Apo(1)}, kFF_InternalSpeakers},
      {{Apo(3)}, kFF_ExternalSpeakers},
      {{HeadphoneMode(0), InternalMode(1)}, kFF_InternalSpeakers}}},
    {"HeadphoneModeCreatedAfterTheStart",
     {Apo(1)},
     1,
     {{{HeadphoneMode(1)}, kFF_Headphones}, {{Apo(2)}, std::nullopt}, {{Apo(1)}, kFF_InternalSpeakers}}},
    {"RedirectCreatedAfterTheStart", {Apo(1)}, 1, {{{Redirect(1)}, kFF_Headphones}}},
    // The APO's headphones skip the driver's other flags at start, so none of them is read then:
    // the driver key is watched all the same.
    {"InternalModeCreatedAfterTheStart", {Apo(2)}, 2, {{{InternalMode(1)}, kFF_InternalSpeakers}}},
    {"DriverFlagsUnreadAtStart",
     {Apo(2), Redirect(0), InternalMode(0)},
     2,
     {{{HeadphoneMode(0)}, kFF_ExternalSpeakers},
      {{Apo(1)}, kFF_InternalSpeakers},
      {{Apo(3)}, kFF_ExternalSpeakers}}},
    // A driver key change under which none of the flags reads changes nothing: the external
    // speakers that the APO reported stand, and the driver's own external speakers are no news.
    {"DriverReadingOfNothingChangesNothing",
     {Apo(3)},
     3,
     {{{EffectSetting(1)}, std::nullopt},
      {{InternalMode(0)}, std::nullopt},
      {{InternalMode(1)}, kFF_InternalSpeakers}}},
    // When a driver flag read at start, the driver decided last: its external speakers stand.
    {"StartFormFactorIsTheDrivers",
     {Apo(1), HeadphoneMode(0), InternalMode(0)},
     1,
     {{{Apo(3)}, std::nullopt}, {{Apo(1)}, kFF_InternalSpeakers}}},
    // The two sources number alike form factors differently; what the host hears is compared.
    {"ApoInternalThenDriverExternal",
     {Apo(2), HeadphoneMode(1)},
     2,
     {{{Apo(1)}, kFF_InternalSpeakers},
      {{HeadphoneMode(0), InternalMode(0)}, kFF_ExternalSpeakers},
      {{Apo(3)}, std::nullopt},
      {{Apo(1)}, kFF_InternalSpeakers}}},
    {"ApoExternalAfterDriverNoDecision",
     {Apo(2), HeadphoneMode(1)},
     2,
     {{{HeadphoneMode(0)}, std::nullopt}, {{Apo(3)}, kFF_ExternalSpeakers}}},
    // A change under the driver key that leaves the driver's verdict as it was tells nobody: an
    // effect setting, and a headphone flag rewritten to another value that is still no 1.
    {"DriverChangeWithTheSameVerdict",
     {HeadphoneMode(0), InternalMode(1)},
     0,
     {{{EffectSetting(1)}, std::nullopt},
      {{HeadphoneMode(5)}, std::nullopt},
      {{InternalMode(0)}, kFF_ExternalSpeakers}}},
    // The driver key comes from the part of the path after its last "{"; the host is given the
    // service's own path for driver changes too.
    {"PathWithSeveralBraces",
     {HeadphoneMode(0), InternalMode(1)},
     0,
     {{{HeadphoneMode(1)}, kFF_Headphones}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SpeakerTypeScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Behaviours of their own --------------------------------------------------------------------

TEST_F(SpeakerTypeWatcherTest, TracesEveryNewApoCodeButNotARepeat) {
  Apply({Apo(1)});
  ASSERT_NO_FATAL_FAILURE(Start(1));
  std::vector<Call> expected;
  ASSERT_NO_FATAL_FAILURE(Play({Apo(3)}, kFF_ExternalSpeakers, expected));
  ASSERT_NO_FATAL_FAILURE(Play({Apo(3)}, std::nullopt, expected));
  // A code without a form factor tells the host nothing, and is traced.
  Apply({Apo(7)});
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Speaker type changed to 7")));
  ASSERT_NO_FATAL_FAILURE(Play({Apo(1)}, kFF_InternalSpeakers, expected));
  EXPECT_EQ(1u, m_Trace.CountStartingWith(TEXT("Speaker type changed to 3")));
  EXPECT_TRUE(m_Trace.Contains(TEXT("Speaker type changed to 1")));
  EXPECT_EQ(3u, m_Trace.CountStartingWith(TEXT("Speaker type changed to ")));
}

// How many readings several changes make is the behaviour here. The model counts them by the
// arming that follows each one; on Windows only the one call with what stands after the pause
// shows.
TEST_F(SpeakerTypeWatcherTest, DriverChangesWithinThePauseMakeOneReading) {
  Apply({HeadphoneMode(0), InternalMode(1)});
  ASSERT_NO_FATAL_FAILURE(Start(0));
#ifdef OSTREL_PLATFORM_MODEL
  const long armed = model::CallCount("RegNotifyChangeKeyValue");
#endif
  // Headphones for a moment, then external speakers: only what stands after the pause counts. The
  // writes are 50 ms apart, well within the pause, so that a reading made before the pause is over
  // would tell the host of the headphones.
  Apply({HeadphoneMode(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Apply({InternalMode(0)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Apply({HeadphoneMode(0)});
  ASSERT_TRUE(m_Host->WaitForCount(1));
  std::this_thread::sleep_for(kDriverPause + std::chrono::milliseconds(300));
  EXPECT_EQ(std::vector<Call>{SpeakerTypeCall(m_Path, kFF_ExternalSpeakers)}, m_Host->Calls());
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_EQ(armed + 1, model::CallCount("RegNotifyChangeKeyValue"))
      << "the writes were taken in by more than one reading";
#endif
}

// A write made while the host is being told of the one before is not lost: it is told too.
TEST_F(SpeakerTypeWatcherTest, AWriteDuringTheHostsCallIsTold) {
  Apply({Apo(1)});
  ASSERT_NO_FATAL_FAILURE(Start(1));
  std::atomic<bool> written{false};
  m_Host->SetHook([&](const Call&) {
    if (!written.exchange(true)) Apply({Apo(2)});
  });
  Apply({Apo(3)});
  ASSERT_TRUE(m_Host->WaitForCount(2));
  EXPECT_EQ((std::vector<Call>{SpeakerTypeCall(m_Path, kFF_ExternalSpeakers),
                               SpeakerTypeCall(m_Path, kFF_Headphones)}),
            m_Host->Calls());
}

#ifdef OSTREL_PLATFORM_MODEL
// The narrowest window: a write that lands right after the watcher has read the value, before it
// has done anything else, is told too. The model runs the write inside the watcher's read.
class WriteAfterTheReadTest : public SpeakerTypeWatcherTest, public ::testing::WithParamInterface<Key> {};

TEST_P(WriteAfterTheReadTest, IsTold) {
  const bool apo = GetParam() == Key::Apo;
  if (apo) {
    Apply({Apo(1)});
  } else {
    Apply({HeadphoneMode(0), InternalMode(1)});
  }
  ASSERT_NO_FATAL_FAILURE(Start(apo ? 1 : 0));
  // The watcher is the only one to read the registry from here on.
  model::RunInsideNth("RegQueryValueExW", 1, [&] { Apply({apo ? Apo(2) : HeadphoneMode(1)}); });
  Apply({apo ? Apo(3) : InternalMode(0)});
  ASSERT_TRUE(m_Host->WaitForCount(2)) << "the second write was lost";
  EXPECT_EQ((std::vector<Call>{SpeakerTypeCall(m_Path, kFF_ExternalSpeakers),
                               SpeakerTypeCall(m_Path, kFF_Headphones)}),
            m_Host->Calls());
}

// The same at start: a write that lands right after the start-up reading of a key, before the
// watcher has begun to wait, is told. The start-up reading asks for the APO's value first, then
// for the driver's three flags.
TEST_P(WriteAfterTheReadTest, AtStartIsTold) {
  const bool apo = GetParam() == Key::Apo;
  if (apo) {
    Apply({Apo(1)});
    model::RunInsideNth("RegQueryValueExW", 1, [&] { Apply({Apo(3)}); });
  } else {
    Apply({HeadphoneMode(0), InternalMode(1)});
    model::RunInsideNth("RegQueryValueExW", 4, [&] { Apply({HeadphoneMode(1)}); });
  }
  ASSERT_NO_FATAL_FAILURE(Start(apo ? 1 : 0));
  ASSERT_TRUE(m_Host->WaitForCount(1)) << "the write made during the start-up reading was lost";
  EXPECT_EQ(SpeakerTypeCall(m_Path, apo ? kFF_ExternalSpeakers : kFF_Headphones), m_Host->Calls().front());
}

INSTANTIATE_TEST_SUITE_P(Keys, WriteAfterTheReadTest, ::testing::Values(Key::Apo, Key::Driver),
                         [](const auto& info) {
                           return std::string(info.param == Key::Apo ? "ApoSettingsKey" : "DriverKey");
                         });
#endif

// Threads that rewrite the APO's value without pause, each through a key of its own, until they
// are told to end or `cap` has passed. The data alternate: a rewrite of the same data wakes
// nobody under Wine.
class Writers {
 public:
  Writers(const String& path, int threads, std::chrono::milliseconds cap) {
    for (int index = 0; index < threads; ++index)
      m_Threads.emplace_back([this, path, index, cap] {
        Ostrel::UniqueKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | kNativeView, key.put()) !=
            ERROR_SUCCESS) {
          key.abandon();
          return;
        }
        const DWORD codes[] = {1, 3, 2};
        Stopwatch running;
        for (unsigned turn = static_cast<unsigned>(index); !m_End && running.Elapsed() < cap; ++turn) {
          const DWORD code = codes[turn % 3];
          if (RegSetValueExW(key.get(), kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code),
                             sizeof(code)) == ERROR_SUCCESS)
            ++m_Writes;
        }
      });
  }
  ~Writers() { End(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  void End() {
    m_End = true;
    for (std::thread& thread : m_Threads)
      if (thread.joinable()) thread.join();
  }
  long Writes() const { return m_Writes; }

 private:
  std::atomic<bool> m_End{false};
  std::atomic<long> m_Writes{0};
  std::vector<std::thread> m_Threads;
};

// The APO code of another form factor than `told`: a write of it is always news to the host.
DWORD OtherCode(int told) {
  return told == kFF_InternalSpeakers ? 3 : told == kFF_ExternalSpeakers ? 2 : 1;
}

#ifdef OSTREL_PLATFORM_MODEL
// On the model three writers alone leave the watcher a gap in their stream (a reading that tells
// the host nothing, and no write before its next wait) within milliseconds, where under Wine the
// gaps are far apart. So on the model a write also runs inside each reading the watcher makes
// (the only reader of the registry here), until `end` is set or `until` has passed: each lands
// after the key was armed and before the wait, so that a change is pending at every wait.
void WriteInsideEachReading(HKEY key, std::shared_ptr<std::atomic<bool>> end,
                            std::chrono::steady_clock::time_point until, DWORD code) {
  model::RunInsideNth("RegQueryValueExW", 1, [key, end, until, code] {
    if (*end || std::chrono::steady_clock::now() > until) return;
    RegSetValueExW(key, kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code), sizeof(code));
    WriteInsideEachReading(key, end, until, code == 1 ? 3 : 1);
  });
}
#endif

// How the watched value is rewritten without pause while the host releases the service.
enum class Stream {
  // Three threads rewrite it, as fast as the platform lets them.
  kThreeWriters,
  // The host rewrites it from inside each call, to a value of another form factor: every change
  // is told, and the write made inside the call that follows the re-arming is pending whenever
  // the watcher comes back to its wait. The stream that shows the fault on every run: three
  // writers leave a gap now and then (a reading that tells nothing, and no write until the wait).
  kHostWritesInsideItsCall,
};

class ReleaseUnderAStreamTest : public SpeakerTypeWatcherTest, public ::testing::WithParamInterface<Stream> {};

// A release while the watched value changes without pause waits for the reading and the host's
// call in progress, not for the stream to pause: the stop is seen before the next change is taken.
// The stream ends by itself after 12 s, which is what a release that waits for it takes.
TEST_P(ReleaseUnderAStreamTest, IsPrompt) {
  const bool writers_stream = GetParam() == Stream::kThreeWriters;
  Apply({Apo(1)});
  ASSERT_NO_FATAL_FAILURE(Start(1));
  const std::chrono::milliseconds cap(12000);
  const auto until = std::chrono::steady_clock::now() + cap;
  Ostrel::UniqueKey key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, KEY_SET_VALUE | kNativeView, key.put()));
  auto end = std::make_shared<std::atomic<bool>>(false);
  // Ends the writes made by the watcher's own thread on every way out, before the key closes.
  struct End {
    std::shared_ptr<std::atomic<bool>> end;
    ~End() {
      *end = true;
#ifdef OSTREL_PLATFORM_MODEL
      model::ClearFaults();
#endif
    }
  } end_writes{end};

  std::unique_ptr<Writers> writers;
  if (writers_stream) {
    writers = std::make_unique<Writers>(m_Path, 3, cap);
#ifdef OSTREL_PLATFORM_MODEL
    WriteInsideEachReading(key.get(), end, until, 3);
#endif
  } else {
    const HKEY written = key.get();
    m_Host->SetHook([written, end, until](const Call& call) {
      if (*end || std::chrono::steady_clock::now() > until) return;
      const DWORD code = OtherCode(call.form_factor);
      RegSetValueExW(written, kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code),
                     sizeof(code));
    });
    Apply({Apo(3)});
  }
  ASSERT_TRUE(m_Host->WaitForCount(3)) << "the stream did not reach the host";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Stopwatch release;
  m_Service->Dispose();
  const std::chrono::milliseconds took = release.Elapsed();
  const long writes = writers ? writers->Writes() : 0;
  *end = true;
  if (writers) writers->End();
  EXPECT_LT(took, std::chrono::milliseconds(5000))
      << "the release waited for the stream; " << writes << " writes by the writers, " << m_Host->Count() << " calls";
  const size_t calls = m_Host->Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, m_Host->Count()) << "a call came after the release";
}

INSTANTIATE_TEST_SUITE_P(Streams, ReleaseUnderAStreamTest,
                         ::testing::Values(Stream::kThreeWriters, Stream::kHostWritesInsideItsCall),
                         [](const auto& info) {
                           return std::string(info.param == Stream::kThreeWriters ? "ThreeWriters"
                                                                                  : "HostWritesInsideItsCall");
                         });

// A release during the pause after a driver key change does not wait for the pause: the stop is
// seen at once, and the reading after the pause is not made. The release is asked for 50 ms into
// the pause; one that waited would take 300 ms more.
TEST_F(SpeakerTypeWatcherTest, AReleaseDuringTheDriverPauseIsPrompt) {
  Apply({Apo(1), HeadphoneMode(0), InternalMode(1)});
  ASSERT_NO_FATAL_FAILURE(Start(0));
  Apply({HeadphoneMode(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stopwatch release;
  m_Service->Dispose();
  EXPECT_LT(release.Elapsed(), std::chrono::milliseconds(200)) << "the release waited for the driver's pause";
  EXPECT_EQ(0u, m_Host->Count()) << "the watcher read the driver's flags after the stop";
}

TEST_F(SpeakerTypeWatcherTest, NoCallAfterShutdown) {
  Apply({Apo(1), HeadphoneMode(0), InternalMode(1)});
  ASSERT_NO_FATAL_FAILURE(Start(0));
  m_Service->ShutdownNotifications();
  Apply({Apo(3)});
  Apply({HeadphoneMode(1)});
  std::this_thread::sleep_for(kDriverPause + std::chrono::milliseconds(300));
  EXPECT_EQ(0u, m_Host->Count());
}

#ifdef OSTREL_PLATFORM_MODEL
// Every call of the platform that the process has made so far.
long PlatformCalls() {
  long calls = 0;
  for (const std::string& name : model::CalledFunctions()) calls += model::CallCount(name.c_str());
  return calls;
}
#endif

// A watched key that is deleted cannot be armed again: it leaves the wait for good, the watcher
// neither spins on its event nor misses the stop, and the other key is still watched.
class DeletedKeyTest : public SpeakerTypeWatcherTest, public ::testing::WithParamInterface<Key> {};

TEST_P(DeletedKeyTest, LeavesTheWaitAndTheShutdownIsPrompt) {
  const Key deleted = GetParam();
  Apply({Apo(1), HeadphoneMode(0), InternalMode(0)});
  const ostrel_testing::Holdings held = m_Machine.Held();
  ASSERT_NO_FATAL_FAILURE(Start(1));
  DeleteTree(KeyOf(deleted));
  std::this_thread::sleep_for(kDriverPause + std::chrono::milliseconds(300));
#ifdef OSTREL_PLATFORM_MODEL
  // Idle again: nothing changes, so the watcher calls nothing of the platform (one wait entered
  // late aside); one that took the deleted key's event again and again would keep calling.
  const long calls = PlatformCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(PlatformCalls(), calls + 1) << "the watcher spins";
#endif
  EXPECT_EQ(0u, m_Host->Count());

  // The key that is left still reports.
  if (deleted == Key::Apo) {
    Apply({HeadphoneMode(1)});
    ASSERT_TRUE(m_Host->WaitForCount(1));
    EXPECT_EQ(SpeakerTypeCall(m_Path, kFF_Headphones), m_Host->Calls().back());
  } else {
    Apply({Apo(2)});
    ASSERT_TRUE(m_Host->WaitForCount(1));
    EXPECT_EQ(SpeakerTypeCall(m_Path, kFF_Headphones), m_Host->Calls().back());
  }

  Stopwatch release;
  m_Service->Dispose();
  EXPECT_LT(release.Elapsed(), std::chrono::milliseconds(2000));
  EXPECT_EQ(held, m_Machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Keys, DeletedKeyTest, ::testing::Values(Key::Apo, Key::Driver),
                         [](const auto& info) {
                           return std::string(info.param == Key::Apo ? "ApoSettingsKey" : "DriverKey");
                         });

}  // namespace
}  // namespace ostrel_tests
