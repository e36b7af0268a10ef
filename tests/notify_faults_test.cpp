// Platform failures inside the notification service: each call that the constructor, the
// shutdown and the two watchers make is failed once, at the phase where it matters, and the
// service must neither crash nor hang nor leak, and must go on as its failure handling says.
// Faults can be injected only into the model of Windows.
#include "tests/support.h"

#ifdef _WIN32

namespace ostrel_tests {
namespace {
TEST(NotifyFaults, NeedTheModel) {
  GTEST_SKIP() << "platform calls can be made to fail only on the model of Windows";
}
}  // namespace
}  // namespace ostrel_tests

#else

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/model.h"

namespace ostrel_tests {
namespace {

const String kGuid = TEXT("{4B8D2F60-1E3A-4C97-B5D1-9F0A2C4E6B83}");
const String kArrivingGuid = TEXT("{C3E5A7B9-0D2F-4461-8A3C-5E7092B4D6F8}");

enum Phase { kConstruct, kRunning, kShutdown };

std::string PhaseName(Phase phase) {
  return phase == kConstruct ? "Construct" : phase == kRunning ? "Running" : "Shutdown";
}

// What the service did while the fault was armed, as far as the host and the registry show it:
// one bit each.
enum Sign : unsigned {
  kWatcherStarted = 1 << 0,      // "Waiting on changes to ..."
  kHeadsetWritten = 1 << 1,      // the first check recorded "no headset"
  kHeadphonesTold = 1 << 2,      // the plugged headset reached the host
  kDefaultTold = 1 << 3,         // the default-device change reached the host
  kArrivalTold = 1 << 4,
  kArrivalProvisioned = 1 << 5,  // its preset path was written
  kNoHeadsetKept = 1 << 6,       // after the release the value still says "no headset"
  kToldAfterRelease = 1 << 7,
};

const std::pair<Sign, const char*> kSignNames[] = {
    {kWatcherStarted, "the speaker-type watcher started"},
    {kHeadsetWritten, "the headset watcher wrote its first check"},
    {kHeadphonesTold, "the host heard of the headphones"},
    {kDefaultTold, "the host heard of the default-device change"},
    {kArrivalTold, "the host heard of the arrival"},
    {kArrivalProvisioned, "the arrival was provisioned"},
    {kNoHeadsetKept, "the value still says no headset"},
    {kToldAfterRelease, "the host was told after the release"},
};

// Where the failure handling says what follows a fault, the signs that must be seen and those
// that must not; the rest may go either way.
struct Outcome {
  unsigned seen;
  unsigned unseen;
};

// Everything that fails once leaves the device notifications alone, unless an outcome below
// says otherwise.
constexpr Outcome kNotificationsGoOn = {kArrivalTold, 0};
// No registration: no device notifications, the watchers all the same.
constexpr Outcome kNoRegistration = {kHeadsetWritten | kHeadphonesTold, kDefaultTold | kArrivalTold};
// The first event is the stop event: without it no watcher starts, notifications still come.
constexpr Outcome kNoStopEvent = {kDefaultTold | kArrivalTold, kWatcherStarted | kHeadsetWritten};
// The headset watcher's COM: without it the component cannot be reached, nothing is written.
constexpr Outcome kNoHeadsetWatcherCom = {kDefaultTold, kHeadsetWritten};
// The first arrival's preset-registration thread: the arrival is told, waits, and is provisioned
// all the same once the library's next event (here the headset watcher's next poll) starts it.
constexpr Outcome kArrivalWithoutThread = {kArrivalTold | kArrivalProvisioned, 0};
// A watcher's thread: the service runs without that watcher, the rest as ever. Without the
// speaker-type watcher the headset's plug is written but reaches nobody; without the headset
// watcher nothing is written.
constexpr Outcome kNoSpeakerTypeWatcher = {kHeadsetWritten | kDefaultTold | kArrivalTold | kArrivalProvisioned,
                                           kWatcherStarted | kHeadphonesTold};
constexpr Outcome kNoHeadsetWatcher = {kWatcherStarted | kDefaultTold | kArrivalTold | kArrivalProvisioned,
                                       kHeadsetWritten | kHeadphonesTold};
// The plug's write fails: it is written again at the next poll, and the host hears of it.
constexpr Outcome kPlugWrittenAgain = {kDefaultTold | kHeadphonesTold, kNoHeadsetKept};
// A failure on the way out has no outcome of its own beyond the checks every case makes.
constexpr Outcome kShutdownOnly = {0, 0};

struct Case {
  const char* function;
  int32_t error;
  Phase phase;
  Outcome outcome;
  int nth = 1;       // which call of the function, counted from the phase's start, fails first
  int failures = 1;  // how many calls in a row fail from there
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.function << " call " << c.nth << " at " << PhaseName(c.phase);
}

// Runs `operation` on the calling thread (whose COM it uses) under a watchdog: a hang ends the
// whole run loudly rather than stalling it, since the hung thread cannot be taken back and the
// model must not be reset under it.
void Bounded(const char* what, const std::function<void()>& operation,
             std::chrono::milliseconds bound = std::chrono::milliseconds(3000)) {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!finished.wait_for(hold, bound, [&] { return done; })) {
      std::fprintf(stderr, "%s did not return within %lld ms\n", what,
                   static_cast<long long>(bound.count()));
      std::abort();
    }
  });
  operation();
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
}

class NotifyFaultTest : public ServiceMachineTest, public ::testing::WithParamInterface<Case> {
 protected:
  NotifyFaultTest() : ServiceMachineTest(kGuid) {}

  void SetUp() override {
    model::SetUnsupportedHandler([this](const std::string& message) {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Unsupported.push_back(message);
    });
    ServiceMachineTest::SetUp();
    MakeProvisionable(m_Machine, kArrivingGuid);
  }

  void TearDown() override { model::SetUnsupportedHandler(nullptr); }

  void Arm() {
    for (int call = GetParam().nth; call < GetParam().nth + GetParam().failures; ++call)
      model::FailNth(GetParam().function, call, GetParam().error);
  }

  DWORD Value() const {
    DWORD value = 0;
    return ReadHeadsetValue(m_Path, &value) ? value : 0;
  }

  bool Told(const Call& wanted) const {
    for (const Call& call : m_Host->Calls())
      if (call == wanted) return true;
    return false;
  }

  // The host's view of a working service: a headset plugged in, a default-device change, an
  // arrival. The plug comes first, so that a registry write armed to fail is the watcher's.
  void Exercise(unsigned& seen) {
    m_Machine.SetApoHeadset(0, true);
    const Call headphones = SpeakerTypeCall(m_Path, kFF_Headphones);
    if (WaitUntil([&] { return Told(headphones); }, std::chrono::milliseconds(1200))) seen |= kHeadphonesTold;
    m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId);
    const String arriving = m_Machine.AddRenderEndpoint(kArrivingGuid, DEVICE_STATE_ACTIVE, true);
    EXPECT_TRUE(m_Machine.WaitForNotifications());
    if (Told({"DefaultDeviceChanged", m_DeviceId})) seen |= kDefaultTold;
    if (Told({"DeviceAdded", arriving})) seen |= kArrivalTold;
    if (WaitUntil([&] { return Provisioned(kArrivingGuid); }, std::chrono::milliseconds(1500)))
      seen |= kArrivalProvisioned;
  }

  // The signs seen, one bit each.
  unsigned Run() {
    const Phase phase = GetParam().phase;
    unsigned seen = 0;
    if (phase == kConstruct) Arm();
    Bounded("the constructor", [&] { m_Service = std::make_unique<Ostrel::AudioNotify>(m_Host, m_Path, true, true); });
    if (m_Trace.WaitFor(TEXT("Waiting on changes to ") + m_Path, std::chrono::milliseconds(500)))
      seen |= kWatcherStarted;
    if (WaitUntil([&] { return Value() == 1; }, std::chrono::milliseconds(1500))) seen |= kHeadsetWritten;
    if (phase != kConstruct) {
      // The fault is to hit a service that runs as it should.
      EXPECT_TRUE((seen & kWatcherStarted) && (seen & kHeadsetWritten)) << "the service did not start";
      EXPECT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
    }
    if (phase == kRunning) Arm();
    if (phase != kShutdown) Exercise(seen);
    if (phase == kShutdown) Arm();
    Bounded("the release", [&] { m_Service->Dispose(); });
    // The release has joined both watchers; with no arrival in this run, no thread of the library
    // is left.
    if (phase == kShutdown) {
      EXPECT_EQ(0, model::GetCounts().running_threads) << "the release returned before its watchers had ended";
    }
    Bounded("the destruction", [&] { m_Service.reset(); });
    model::ClearFaults();

    // A client that could not be unregistered may still be called: it must be harmless.
    const size_t told = m_Host->Count();
    m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId);
    EXPECT_TRUE(m_Machine.WaitForNotifications());
    if (m_Host->Count() != told) seen |= kToldAfterRelease;
    EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
    if (Value() == 1) seen |= kNoHeadsetKept;
    return seen;
  }

  std::unique_ptr<Ostrel::AudioNotify> m_Service;
  std::mutex m_Lock;
  std::vector<std::string> m_Unsupported;
};

TEST_P(NotifyFaultTest, NeitherCrashesNorHangsNorLeaks) {
  const Holdings held = m_Machine.Held();
  const unsigned seen = Run();
  EXPECT_EQ(held, m_Machine.Held());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  EXPECT_FALSE(seen & kToldAfterRelease) << "the host was told after the release";
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    EXPECT_TRUE(m_Unsupported.empty()) << "the model met an unsupported call: " << m_Unsupported.front();
  }
  // Where the failure handling says what follows, it is checked.
  const Outcome& outcome = GetParam().outcome;
  for (const auto& [sign, name] : kSignNames) {
    if (outcome.seen & sign) {
      EXPECT_TRUE(seen & sign) << "expected: " << name;
    }
    if (outcome.unseen & sign) {
      EXPECT_FALSE(seen & sign) << "not expected: " << name;
    }
  }
}

// Every platform call of the constructor, the shutdown and the two watchers, and of the objects
// they use, at each phase at which it is made, with what must follow its failure there. A close
// that the platform refuses leaves the object open whatever the caller does, so RegCloseKey and
// CloseHandle are not in the table; nor are the calls that cannot fail on Windows (Sleep,
// SysFreeString, CoUninitialize).
const Case kCases[] = {
    {"RegOpenKeyExW", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegOpenKeyExW", ERROR_ACCESS_DENIED, kRunning, kNotificationsGoOn},
    {"RegQueryValueExW", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegQueryValueExW", ERROR_ACCESS_DENIED, kRunning, kNotificationsGoOn},
    {"RegEnumKeyExW", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegEnumValueW", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegNotifyChangeKeyValue", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegNotifyChangeKeyValue", ERROR_ACCESS_DENIED, kRunning, kNotificationsGoOn},
    {"RegSetValueExW", ERROR_ACCESS_DENIED, kConstruct, kNotificationsGoOn},
    {"RegSetValueExW", ERROR_ACCESS_DENIED, kRunning, kPlugWrittenAgain},
    {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY, kConstruct, kNoStopEvent},
    {"WaitForMultipleObjects", ERROR_INVALID_HANDLE, kRunning, kNotificationsGoOn},
    // The stop that does not reach the watchers is sent again; the shutdown must not hang.
    {"SetEvent", ERROR_INVALID_HANDLE, kShutdown, kShutdownOnly},
    {"MsgWaitForMultipleObjectsEx", ERROR_INVALID_HANDLE, kRunning, kNotificationsGoOn},
    // The constructor starts the speaker-type watcher's thread first, then the headset watcher's.
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY, kConstruct, kNoSpeakerTypeWatcher, 1},
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY, kConstruct, kNoHeadsetWatcher, 2},
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY, kRunning, kArrivalWithoutThread},
    // The join of a watcher whose wait fails could not tell whether the thread ended: it is asked
    // again, as often as it fails, and the watcher is not destroyed under its running thread.
    {"WaitForSingleObject", ERROR_INVALID_HANDLE, kShutdown, kShutdownOnly, 1, 4},
    {"GetModuleHandleExW", ERROR_NOT_ENOUGH_MEMORY, kConstruct, kNotificationsGoOn},
    {"CoInitialize", E_OUTOFMEMORY, kConstruct, kNoHeadsetWatcherCom},
    {"CoCreateInstance", E_OUTOFMEMORY, kConstruct, kNoRegistration},
    {"CoCreateInstance", E_OUTOFMEMORY, kShutdown, kShutdownOnly},
    {"SysAllocString", E_OUTOFMEMORY, kConstruct, kNotificationsGoOn},
    {"SysAllocString", E_OUTOFMEMORY, kRunning, kNotificationsGoOn},
    {"MMDeviceEnumerator::Create", E_OUTOFMEMORY, kConstruct, kNoRegistration},
    {"MMDeviceEnumerator::Create", E_OUTOFMEMORY, kShutdown, kShutdownOnly},
    {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback", E_FAIL, kConstruct, kNoRegistration},
    {"IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", E_FAIL, kShutdown, kShutdownOnly},
    {"ZelvarAPOSystem::Create", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarAPOSystem::Initialize", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarAPOSystem::GetEndpointEnumerator", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointEnumerator::Next", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointInfo::GetRegistryPath", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointInfo::QueryInterface", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointInfo4::GetRegistryPath", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointInfo4::GetRegistryPath", E_FAIL, kRunning, kNotificationsGoOn},
    {"IZelvarEndpointInfo4::GetHeadsetState", E_FAIL, kConstruct, kNotificationsGoOn},
    {"IZelvarEndpointInfo4::GetHeadsetState", E_FAIL, kRunning, kNotificationsGoOn},
};

INSTANTIATE_TEST_SUITE_P(Faults, NotifyFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.function; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
                           if (info.param.nth != 1) name += std::to_string(info.param.nth);
                           return name + "_" + PhaseName(info.param.phase);
                         });

}  // namespace
}  // namespace ostrel_tests

#endif
