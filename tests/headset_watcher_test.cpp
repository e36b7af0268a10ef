// The headset watcher: what it learns from the APO component (the fake one, through the machine
// fixture) and from the codec drivers' registry values, what it records in the endpoint's APO
// settings value, and how that reaches the host through the speaker-type watcher.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

using ostrel_testing::FakeApoEndpoint;

const String kGuid = TEXT("{3C7E9A15-6F24-4B8D-A0E3-71B59C2D4E86}");

// The watcher's pause before its first check, and its polling period.
constexpr std::chrono::milliseconds kStartPause{600};
constexpr std::chrono::milliseconds kPoll{300};

const char kGetHeadsetState[] = "IZelvarEndpointInfo4::GetHeadsetState";

const String kHeadsetTrue = TEXT("Headset connection change to True");
const String kHeadsetFalse = TEXT("Headset connection change to False");

class HeadsetWatcherTest : public ::testing::Test {
 protected:
  HeadsetWatcherTest() : m_Path(ApoPath(kGuid)) {}

  void SetUp() override {
    m_Machine.AddRenderEndpoint(kGuid);
    CreateApoSettingsKey(m_Path);
  }

  // Starts the service with the headset watcher and without device notifications.
  void Start() { m_Service = std::make_unique<Ostrel::AudioNotify>(m_Host, m_Path, false, true); }

  std::optional<DWORD> Written() const {
    DWORD value = 0;
    if (!ReadHeadsetValue(m_Path, &value)) return std::nullopt;
    return value;
  }

  bool WaitForWritten(DWORD value) {
    return WaitUntil([&] { return Written() == value; });
  }

  // Nothing shows the end of a first check that writes nothing but, on the model, the count of
  // the component's calls; on Windows the test waits out the pause and one poll.
  void WaitForFirstCheck() {
#ifdef OSTREL_PLATFORM_MODEL
    ASSERT_TRUE(WaitUntil([] { return model::CallCount("IZelvarEndpointInfo4::GetHeadsetState") >= 2; }));
#else
    std::this_thread::sleep_for(kStartPause + kPoll + kPoll / 2);
#endif
  }

  // Shuts down, bounded, and checks that every reference the component handed out came back.
  void ShutDown() {
    Stopwatch shutdown;
    m_Service->ShutdownNotifications();
    EXPECT_LT(shutdown.Elapsed(), std::chrono::milliseconds(2000));
    EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  }

  Machine m_Machine;
  ComScope m_Com;
  TraceRecorder m_Trace;
  std::shared_ptr<RecordingCallback> m_Host = std::make_shared<RecordingCallback>();
  const String m_Path;
  std::unique_ptr<Ostrel::AudioNotify> m_Service;
};

// The typical event: the component reports a headset, the watcher records it, the speaker-type
// watcher tells the host. On a finished machine the APO settings key already holds a speaker
// type; on the first run after an install it holds none yet, and the headset watcher makes it.
class TypicalEventTest : public HeadsetWatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TypicalEventTest, HeadsetReachesTheHostAsHeadphones) {
  const bool first_run = GetParam();
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  if (!first_run) SetDword(m_Path, kSpeakerValue, 3);  // external speakers, so that the first write is news
  m_Machine.SetApoEndpoints({{m_Path}});
  Start();
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 3")));

  // No headset at start: 1 (internal speakers) is written at once.
  ASSERT_TRUE(WaitForWritten(1));
  m_Machine.SetApoHeadset(0, true);
  ASSERT_TRUE(WaitForWritten(2));
  EXPECT_TRUE(m_Trace.WaitFor(kHeadsetTrue));

  // Both watchers reach the APO settings key in the view where the APO keeps it, so the host
  // hears of the write on 64-bit Windows too, where that is not the process's own view.
  ASSERT_TRUE(m_Host->WaitForCount(2));
  EXPECT_EQ((std::vector<Call>{SpeakerTypeCall(m_Path, kFF_InternalSpeakers),
                               SpeakerTypeCall(m_Path, kFF_Headphones)}),
            m_Host->Calls());
  for (const Call& call : m_Host->Calls()) EXPECT_NE(GetCurrentThreadId(), call.thread);

  m_Machine.SetApoHeadset(0, false);
  ASSERT_TRUE(WaitForWritten(1));
  EXPECT_TRUE(m_Trace.WaitFor(kHeadsetFalse));
  ShutDown();
}

INSTANTIATE_TEST_SUITE_P(Machines, TypicalEventTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "FirstRunAfterAnInstall" : "FinishedMachine");
});

#ifdef OSTREL_PLATFORM_MODEL
// The component is asked once a poll, every 300 ms: eight times in 2.4 s. The bounds leave room
// for a late wake-up, not for a period of 240 ms or less, nor for one of 400 ms or more.
TEST_F(HeadsetWatcherTest, PollsTheComponentEvery300Ms) {
  m_Machine.SetApoEndpoints({{m_Path, false}});
  Start();
  ASSERT_NO_FATAL_FAILURE(WaitForFirstCheck());
  const long before = model::CallCount("IZelvarEndpointInfo4::GetHeadsetState");
  std::this_thread::sleep_for(std::chrono::milliseconds(2400));
  const long polls = model::CallCount("IZelvarEndpointInfo4::GetHeadsetState") - before;
  EXPECT_GE(polls, 7) << "the watcher polls less often than every 300 ms";
  EXPECT_LE(polls, 9) << "the watcher polls more often than every 300 ms";
  ShutDown();
}
#endif

// ---- The first check decides what is written, if anything --------------------------------------

struct FirstCheck {
  const char* name;
  const WCHAR* vendor;                // the codec vendor of the machine's endpoint, or none
  std::vector<FakeApoEndpoint> (*endpoints)(const String& path);
  std::optional<DWORD> apo_root;      // the APO root key's speaker-type value (REG_DWORD)
  std::optional<DWORD> idt_hp;        // the IDT driver's "HP" value
  std::optional<DWORD> written;       // what the first check writes, or nothing
  bool searched_in_vain = false;      // the watcher finds no endpoint description and ends early
  const char* failing_method = nullptr;  // a component method that fails once
};

std::ostream& operator<<(std::ostream& out, const FirstCheck& check) { return out << check.name; }

std::vector<FakeApoEndpoint> NoHeadset(const String& path) { return {{path, false}}; }
std::vector<FakeApoEndpoint> Headset(const String& path) { return {{path, true}}; }
std::vector<FakeApoEndpoint> HeadsetStateFails(const String& path) {
  FakeApoEndpoint endpoint{path, true};
  endpoint.headset_result = E_FAIL;
  return {endpoint};
}
std::vector<FakeApoEndpoint> OtherCase(const String& path) {
  String lower = path;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c - 'A' + 'a');
  return {{lower, false}};
}
std::vector<FakeApoEndpoint> WithoutInfo4(const String& path) {
  FakeApoEndpoint endpoint{path, false};
  endpoint.has_info4 = false;
  return {endpoint};
}
std::vector<FakeApoEndpoint> None(const String&) { return {}; }
// The first endpoint whose path matches is the one asked.
std::vector<FakeApoEndpoint> SeveralMatches(const String& path) {
  return {{ApoPath(TEXT("{00000000-0000-0000-0000-000000000000}")), true}, {path, false}, {path, true}};
}
// A path that cannot be read is passed over.
std::vector<FakeApoEndpoint> UnreadableFirst(const String& path) {
  FakeApoEndpoint unreadable{path, true};
  unreadable.path_result = E_FAIL;
  return {unreadable, {path, false}};
}

class FirstCheckTest : public HeadsetWatcherTest, public ::testing::WithParamInterface<FirstCheck> {};

// The service is shut down at once: a stop during the start-up pause is seen only after the
// search and the first check, which may write once.
TEST_P(FirstCheckTest, WritesWhatTheFirstCheckFound) {
  const FirstCheck& check = GetParam();
  if (check.vendor) SetCodecVendor(kGuid, check.vendor);
  if (check.apo_root) SetDword(kApoRoot, kSpeakerValue, *check.apo_root);
  if (check.idt_hp) SetDword(kIdtState, TEXT("HP"), *check.idt_hp);
  m_Machine.SetApoEndpoints(check.endpoints(m_Path));
  if (check.failing_method) {
    ASSERT_TRUE(m_Machine.FailApoMethod(check.failing_method, 1, E_FAIL));
  }
  const ostrel_testing::Holdings held = m_Machine.Held();

  Stopwatch life;
  Start();
  m_Service->ShutdownNotifications();
  EXPECT_GE(life.Elapsed(), kStartPause - std::chrono::milliseconds(50))
      << "the stop cut the start-up pause short";
  EXPECT_LT(life.Elapsed(), kStartPause + std::chrono::milliseconds(1400));
  EXPECT_EQ(check.written, Written());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
#ifdef OSTREL_PLATFORM_MODEL
  if (check.searched_in_vain) {
    EXPECT_EQ(0, model::CallCount("IZelvarEndpointInfo4::GetHeadsetState")) << "it went on polling";
  }
#endif
  m_Service->Dispose();
  EXPECT_EQ(held, m_Machine.Held());
}

const FirstCheck kFirstChecks[] = {
    {"NoHeadset", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, 1},
    {"Headset", TEXT("VEN_14F1"), Headset, std::nullopt, std::nullopt, 2},
    {"ApoRootSaysHeadphones", TEXT("VEN_14F1"), NoHeadset, 2, std::nullopt, 2},
    {"ApoRootSaysOther", TEXT("VEN_14F1"), NoHeadset, 3, std::nullopt, 1},
    // The component's answer stands: the fall-backs are asked only when it says no headset.
    {"HeadsetBeforeApoRoot", TEXT("VEN_14F1"), Headset, 1, std::nullopt, 2},
    {"StateFailsApoRootDecides", TEXT("VEN_14F1"), HeadsetStateFails, 2, std::nullopt, 2},
    // No answer at all: the first check fails and writing is never enabled.
    {"StateFailsNoFallBack", TEXT("VEN_14F1"), HeadsetStateFails, std::nullopt, std::nullopt, std::nullopt},
    // Only a "VEN_14F1" codec has its state recorded.
    {"IdtCodecOnly", TEXT("VEN_111D"), Headset, std::nullopt, 1, std::nullopt},
    {"OtherVendor", TEXT("VEN_8086"), Headset, std::nullopt, std::nullopt, std::nullopt},
    {"NoVendor", nullptr, Headset, std::nullopt, std::nullopt, std::nullopt},
    {"SeveralMatches", TEXT("VEN_14F1"), SeveralMatches, std::nullopt, std::nullopt, 1},
    {"UnreadablePathPassedOver", TEXT("VEN_14F1"), UnreadableFirst, std::nullopt, std::nullopt, 1},
    // The path read for the vendor test fails: writing stays disabled.
    {"PathFailsForVendorTest", TEXT("VEN_14F1"), Headset, std::nullopt, std::nullopt, std::nullopt,
     false, "IZelvarEndpointInfo4::GetRegistryPath"},
    // No usable endpoint description: the watcher ends early, having written nothing.
    {"PathDiffersInCase", TEXT("VEN_14F1"), OtherCase, std::nullopt, std::nullopt, std::nullopt, true},
    {"NoEndpoints", TEXT("VEN_14F1"), None, std::nullopt, std::nullopt, std::nullopt, true},
    {"NoInfo4", TEXT("VEN_14F1"), WithoutInfo4, std::nullopt, std::nullopt, std::nullopt, true},
    {"CreationFails", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, std::nullopt, true, "create"},
    {"InitializeFails", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, std::nullopt, true,
     "IZelvarAPOSystem::Initialize"},
    {"EnumeratorFails", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, std::nullopt, true,
     "IZelvarAPOSystem::GetEndpointEnumerator"},
    {"NextFails", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, std::nullopt, true,
     "IZelvarEndpointEnumerator::Next"},
    {"QueryInterfaceFails", TEXT("VEN_14F1"), NoHeadset, std::nullopt, std::nullopt, std::nullopt, true,
     "IZelvarEndpointInfo::QueryInterface"},
};

INSTANTIATE_TEST_SUITE_P(FirstChecks, FirstCheckTest, ::testing::ValuesIn(kFirstChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadsetWatcherTest, NoComponentEndsAfterThePause) {
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  m_Machine.RemoveApo();
  Start();
  // Long enough for the watcher to have ended by itself; then the shutdown has nothing to wait
  // for but the speaker-type watcher.
  std::this_thread::sleep_for(kStartPause + kPoll);
  Stopwatch shutdown;
  m_Service->ShutdownNotifications();
  EXPECT_LT(shutdown.Elapsed(), kPoll / 2);
  EXPECT_EQ(std::nullopt, Written());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
}

// ---- Later checks ----------------------------------------------------------------------------

// An IDT codec: the state comes from the component, or from the driver's "HP" value when the
// component says none; changes are traced, nothing is written.
TEST_F(HeadsetWatcherTest, IdtCodecTracesChangesAndWritesNothing) {
  SetCodecVendor(kGuid, TEXT("VEN_111D"));
  SetDword(kIdtState, TEXT("HP"), 0);
  m_Machine.SetApoEndpoints({{m_Path, false}});
  Start();

  WaitForFirstCheck();
  SetDword(kIdtState, TEXT("HP"), 1);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetTrue));

  // The component says headset: "HP" is not asked, so its 0 changes nothing.
  m_Machine.SetApoHeadset(0, true);
  SetDword(kIdtState, TEXT("HP"), 0);
  std::this_thread::sleep_for(kPoll * 3);
  EXPECT_FALSE(m_Trace.Contains(kHeadsetFalse));

  m_Machine.SetApoHeadset(0, false);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetFalse));
  EXPECT_EQ(1u, m_Trace.CountStartingWith(kHeadsetTrue));
  ShutDown();
  EXPECT_EQ(std::nullopt, Written());
  DWORD value = 0;
  EXPECT_FALSE(ReadDwordValue(m_Path, kSpeakerValue, &value));
}

// Writing is decided by the first check alone: a first check without an answer keeps the watcher
// from writing for good, though it still traces what later checks see.
TEST_F(HeadsetWatcherTest, FirstCheckWithoutAnswerNeverWrites) {
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  m_Machine.SetApoEndpoints({{m_Path, false}});
  ASSERT_TRUE(m_Machine.FailApoMethod("IZelvarEndpointInfo4::GetHeadsetState", 1, E_FAIL));
  Start();
  m_Machine.SetApoHeadset(0, true);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetTrue, kStartPause + kPatience));
  m_Machine.SetApoHeadset(0, false);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetFalse));
  ShutDown();
  EXPECT_EQ(std::nullopt, Written());
}

// A write that cannot be made (the APO settings key is gone) is made again at the next poll once
// the key is back, without a change of the plug: the watcher remembers only the state it wrote.
TEST_F(HeadsetWatcherTest, AFailedWriteIsMadeAgainAtTheNextPoll) {
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  m_Machine.SetApoEndpoints({{m_Path, false}});
  Start();
  ASSERT_TRUE(WaitForWritten(1));
  DeleteTree(m_Path);
  // Also in the 64-bit view, where it is another key in a 32-bit process on 64-bit Windows.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_Path.c_str(), KEY_WOW64_64KEY, 0);
  m_Machine.SetApoHeadset(0, true);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetTrue));
  // The write follows the trace at once; half a poll is ample for it to have failed.
  std::this_thread::sleep_for(kPoll / 2);
  EXPECT_EQ(std::nullopt, Written());

  CreateApoSettingsKey(m_Path);
  EXPECT_TRUE(WaitForWritten(2)) << "the state whose write failed was not written again";
  EXPECT_EQ(1u, m_Trace.CountStartingWith(kHeadsetTrue)) << "a write made again is no change of the plug";

  // Changes are written as ever.
  m_Machine.SetApoHeadset(0, false);
  ASSERT_TRUE(m_Trace.WaitFor(kHeadsetFalse));
  ASSERT_TRUE(WaitForWritten(1));
  ShutDown();
}

#ifdef OSTREL_PLATFORM_MODEL
// The same for a write that the registry refuses (the model fails one RegSetValueExW): the state
// at start, and the state of a change, are each written at the next poll.
class RefusedWriteTest : public HeadsetWatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedWriteTest, IsMadeAgainAtTheNextPoll) {
  const bool of_a_change = GetParam();
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  m_Machine.SetApoEndpoints({{m_Path, false}});
  const long set_before = model::CallCount("RegSetValueExW");
  if (!of_a_change) model::FailNth("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
  Start();
  if (of_a_change) {
    ASSERT_TRUE(WaitForWritten(1));
    model::FailNth("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
    m_Machine.SetApoHeadset(0, true);
  }
  const DWORD state = of_a_change ? 2 : 1;
  EXPECT_TRUE(WaitForWritten(state)) << "the state whose write was refused was not written again";
  // Once written, it is not written again.
  std::this_thread::sleep_for(kPoll * 2);
  EXPECT_EQ(of_a_change ? 3 : 2, model::CallCount("RegSetValueExW") - set_before);
  EXPECT_EQ(of_a_change ? 1u : 0u, m_Trace.CountStartingWith(kHeadsetTrue));
  ShutDown();
}

INSTANTIATE_TEST_SUITE_P(Writes, RefusedWriteTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OfAChange" : "AtStart");
});
#endif

// The headset watcher stops within one polling period of the stop.
TEST_F(HeadsetWatcherTest, StopsWithinAPoll) {
  SetCodecVendor(kGuid, TEXT("VEN_14F1"));
  m_Machine.SetApoEndpoints({{m_Path, false}});
  const ostrel_testing::Holdings held = m_Machine.Held();
  Start();
  ASSERT_TRUE(WaitForWritten(1));
  Stopwatch release;
  m_Service->Dispose();
  EXPECT_LT(release.Elapsed(), kPoll + std::chrono::milliseconds(700));
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  EXPECT_EQ(held, m_Machine.Held());
}

// ---- The watcher's apartment -------------------------------------------------------------------

// The watcher's thread is a single-threaded apartment, and the objects that it creates there may
// have windows there (the component makes one as it is initialised): between its checks, the
// watcher takes the messages that other threads send and post to them.
class ApartmentTest : public HeadsetWatcherTest {
 protected:
  // Starts the watcher on a "VEN_14F1" codec without a headset and waits for its first check,
  // after which it idles between its polls. Returns the component's window on its thread.
  HWND StartIdling() {
    SetCodecVendor(kGuid, TEXT("VEN_14F1"));
    m_Machine.SetApoEndpoints({{m_Path, false}});
    m_Machine.UseApoWindow(true);
    Start();
    EXPECT_TRUE(WaitForWritten(1));
    HWND window = m_Machine.ApoWindow(&m_WatcherThread);
    EXPECT_NE(GetCurrentThreadId(), m_WatcherThread);
    return window;
  }

  bool WaitForDispatched(UINT message, long count = 1) {
    return WaitUntil([&] { return m_Machine.ApoWindowMessages(message) == count; });
  }

  DWORD m_WatcherThread = 0;
};

TEST_F(ApartmentTest, MessagesSentAndPostedToItsWindowsAreTakenWhileItIdles) {
  HWND window = StartIdling();
  ASSERT_NE(nullptr, window);
  // With SMTO_BLOCK this thread takes nothing meanwhile: only the watcher's thread can answer.
  DWORD_PTR answer = 0;
  ASSERT_NE(0, SendMessageTimeoutW(window, WM_APP + 1, 41, 0, SMTO_BLOCK, static_cast<UINT>(kPatience.count()),
                                   &answer))
      << "the watcher did not take a message sent to its apartment (error " << GetLastError() << ")";
  EXPECT_EQ(42u, answer);
  ASSERT_TRUE(PostMessageW(window, WM_APP + 2, 0, 0));
  EXPECT_TRUE(WaitForDispatched(WM_APP + 2)) << "the watcher did not dispatch a message posted to its apartment";
  ShutDown();
  EXPECT_EQ(nullptr, m_Machine.ApoWindow()) << "the component's window outlived the watcher";
}

// A WM_QUIT posted to the watcher's thread neither ends the watcher nor stops it taking messages:
// only the service ends it, within a poll, as ever.
TEST_F(ApartmentTest, AQuitMessageNeitherEndsNorHangsTheWatcher) {
  HWND window = StartIdling();
  ASSERT_NE(nullptr, window);
  ASSERT_TRUE(PostThreadMessageW(m_WatcherThread, WM_QUIT, 0, 0));
  ASSERT_TRUE(PostMessageW(window, WM_APP + 3, 0, 0));
  EXPECT_TRUE(WaitForDispatched(WM_APP + 3)) << "the watcher took no message after WM_QUIT";
  m_Machine.SetApoHeadset(0, true);
  EXPECT_TRUE(WaitForWritten(2)) << "the watcher stopped polling after WM_QUIT";
  Stopwatch release;
  m_Service->Dispose();
  EXPECT_LT(release.Elapsed(), kPoll + std::chrono::milliseconds(700));
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  EXPECT_EQ(nullptr, m_Machine.ApoWindow());
}

// A stream of messages neither shortens the polling period (a poll after every message) nor
// stretches it (a wait that starts afresh after every message never polls).
TEST_F(ApartmentTest, AStreamOfMessagesKeepsThePollingPeriod) {
  HWND window = StartIdling();
  ASSERT_NE(nullptr, window);
  const long before = m_Machine.ApoCalls(kGetHeadsetState);
  long posted = 0;
  Stopwatch stream;
  while (stream.Elapsed() < std::chrono::milliseconds(1500)) {
    ASSERT_TRUE(PostMessageW(window, WM_APP + 4, 0, 0));
    ++posted;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long polls = m_Machine.ApoCalls(kGetHeadsetState) - before;
  const long periods = static_cast<long>(stream.Elapsed() / kPoll);
  EXPECT_TRUE(WaitForDispatched(WM_APP + 4, posted)) << m_Machine.ApoWindowMessages(WM_APP + 4) << " of " << posted;
  EXPECT_GE(polls, std::max(1L, periods - 2)) << "in " << periods << " periods";
  EXPECT_LE(polls, periods + 2) << "in " << periods << " periods";
  ShutDown();
}

}  // namespace
}  // namespace ostrel_tests
