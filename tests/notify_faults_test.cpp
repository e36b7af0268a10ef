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
#include <vector>

#include "platform/model/model.h"

namespace ostrel_tests {
namespace {

using ostrel_testing::Holdings;
using ostrel_testing::Machine;
using Ostrel::kFF_Headphones;

const String kGuid = TEXT("{4B8D2F60-1E3A-4C97-B5D1-9F0A2C4E6B83}");
const String kArrivingGuid = TEXT("{C3E5A7B9-0D2F-4461-8A3C-5E7092B4D6F8}");

enum Phase : unsigned { kConstruct = 1, kRunning = 2, kShutdown = 4 };

struct Fault {
  const char* function;
  int32_t error;
  unsigned phases;
};

std::string PhaseName(Phase phase) {
  return phase == kConstruct ? "Construct" : phase == kRunning ? "Running" : "Shutdown";
}

struct Case {
  Fault fault;
  Phase phase;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.fault.function << " at " << PhaseName(c.phase);
}

// What the service did while the fault was armed, as far as the host and the registry show it.
struct Seen {
  bool watcher_started = false;     // "Waiting on changes to ..."
  bool headset_written = false;     // the first check recorded "no headset"
  bool headphones_told = false;     // the plugged headset reached the host
  bool default_told = false;        // the default-device change reached the host
  bool arrival_told = false;
  bool arrival_provisioned = false;  // "InitRegistry for device ..."
  bool told_after_release = false;
};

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

class NotifyFaultTest : public ::testing::TestWithParam<Case> {
 protected:
  NotifyFaultTest() : m_Path(ApoPath(kGuid)) {}

  void SetUp() override {
    model::SetUnsupportedHandler([this](const std::string& message) {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Unsupported.push_back(message);
    });
    m_DeviceId = m_Machine.AddRenderEndpoint(kGuid);
    SetCodecVendor(kGuid, TEXT("VEN_14F1"));
    SetDword(m_Path, kSpeakerValue, 3);
    SetDword(FxProperties(kGuid), kHeadphoneMode, 0);
    SetDword(FxProperties(kGuid), kInternalMode, 0);
    m_Machine.SetApoEndpoints({{m_Path, false}});
  }

  void TearDown() override { model::SetUnsupportedHandler(nullptr); }

  void Arm() {
    const Fault& fault = GetParam().fault;
    model::FailNth(fault.function, 1, fault.error);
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
  void Exercise(Seen& seen) {
    m_Machine.SetApoHeadset(0, true);
    const Call headphones = SpeakerTypeCall(m_Path, kFF_Headphones);
    seen.headphones_told = WaitUntil([&] { return Told(headphones); }, std::chrono::milliseconds(1200));
    m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId);
    const String arriving = m_Machine.AddRenderEndpoint(kArrivingGuid, DEVICE_STATE_ACTIVE, true);
    EXPECT_TRUE(m_Machine.WaitForNotifications());
    seen.default_told = Told({"DefaultDeviceChanged", m_DeviceId});
    seen.arrival_told = Told({"DeviceAdded", arriving});
    seen.arrival_provisioned = m_Trace.WaitFor(TEXT("InitRegistry for device ") + arriving,
                                               std::chrono::milliseconds(1500));
  }

  Seen Run() {
    const Phase phase = GetParam().phase;
    Seen seen;
    if (phase == kConstruct) Arm();
    Bounded("the constructor", [&] { m_Service = std::make_unique<Ostrel::AudioNotify>(m_Host, m_Path, true, true); });
    seen.watcher_started = m_Trace.WaitFor(TEXT("Waiting on changes to ") + m_Path,
                                           std::chrono::milliseconds(500));
    seen.headset_written = WaitUntil([&] { return Value() == 1; }, std::chrono::milliseconds(1500));
    if (phase != kConstruct) {
      // The fault is to hit a service that runs as it should.
      EXPECT_TRUE(seen.watcher_started && seen.headset_written) << "the service did not start";
      EXPECT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
    }
    if (phase == kRunning) Arm();
    if (phase != kShutdown) Exercise(seen);
    if (phase == kShutdown) Arm();
    Bounded("the release", [&] { m_Service->Dispose(); });
    Bounded("the destruction", [&] { m_Service.reset(); });
    model::ClearFaults();

    // A client that could not be unregistered may still be called: it must be harmless.
    const size_t told = m_Host->Count();
    m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId);
    EXPECT_TRUE(m_Machine.WaitForNotifications());
    seen.told_after_release = m_Host->Count() != told;
    EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
    return seen;
  }

  Machine m_Machine;
  ComScope m_Com;
  TraceRecorder m_Trace;
  std::shared_ptr<RecordingCallback> m_Host = std::make_shared<RecordingCallback>();
  const String m_Path;
  String m_DeviceId;
  std::unique_ptr<Ostrel::AudioNotify> m_Service;
  std::mutex m_Lock;
  std::vector<std::string> m_Unsupported;
};

TEST_P(NotifyFaultTest, NeitherCrashesNorHangsNorLeaks) {
  const Holdings held = m_Machine.Held();
  const Seen seen = Run();
  EXPECT_EQ(held, m_Machine.Held());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  EXPECT_FALSE(seen.told_after_release) << "the host was told after the release";
  std::lock_guard<std::mutex> lock(m_Lock);
  EXPECT_TRUE(m_Unsupported.empty()) << "the model met an unsupported call: " << m_Unsupported.front();

  // Where the failure handling says what follows, it is checked.
  const std::string function = GetParam().fault.function;
  const Phase phase = GetParam().phase;
  const bool enumerator = function == "CoCreateInstance" || function == "MMDeviceEnumerator::Create" ||
                          function == "IMMDeviceEnumerator::RegisterEndpointNotificationCallback";
  if (phase == kConstruct && enumerator) {
    // No registration: no device notifications, the watchers all the same.
    EXPECT_FALSE(seen.default_told);
    EXPECT_FALSE(seen.arrival_told);
    EXPECT_TRUE(seen.headset_written);
    EXPECT_TRUE(seen.headphones_told);
  } else if (phase == kConstruct && function == "CreateEventW") {
    // The first event is the stop event: without it no watcher starts, notifications still come.
    EXPECT_FALSE(seen.watcher_started);
    EXPECT_FALSE(seen.headset_written);
    EXPECT_TRUE(seen.default_told);
    EXPECT_TRUE(seen.arrival_told);
  } else if (phase == kConstruct && function == "CoInitialize") {
    // The headset watcher's COM: without it the component cannot be reached, nothing is written.
    EXPECT_FALSE(seen.headset_written);
    EXPECT_TRUE(seen.default_told);
  } else if (phase == kConstruct && function == "CreateThread") {
    // The first arrival's preset-registration thread: the arrival is told, and provisioned all
    // the same by the library's own worker for arrivals without a thread.
    EXPECT_TRUE(seen.arrival_told);
    EXPECT_TRUE(seen.arrival_provisioned);
  } else if (phase == kRunning && function == "RegSetValueExW") {
    // The plug's write fails: nothing is written and the host hears nothing of it.
    EXPECT_FALSE(seen.headphones_told);
    EXPECT_EQ(1u, Value());
    EXPECT_TRUE(seen.default_told);
  } else if (phase == kConstruct || phase == kRunning) {
    // Everything else that fails once leaves the device notifications alone.
    EXPECT_TRUE(seen.arrival_told);
  }
}

// Every platform call of the constructor, the shutdown and the two watchers, and of the objects
// they use, with the phases at which it is made. A close that the platform refuses leaves the
// object open whatever the caller does, so RegCloseKey and CloseHandle are not in the table; nor
// are the calls that cannot fail on Windows (Sleep, SysFreeString, CoUninitialize).
const Fault kFaults[] = {
    {"RegOpenKeyExW", ERROR_ACCESS_DENIED, kConstruct | kRunning},
    {"RegQueryValueExW", ERROR_ACCESS_DENIED, kConstruct | kRunning},
    {"RegEnumKeyExW", ERROR_ACCESS_DENIED, kConstruct},
    {"RegEnumValueW", ERROR_ACCESS_DENIED, kConstruct},
    {"RegNotifyChangeKeyValue", ERROR_ACCESS_DENIED, kConstruct | kRunning},
    {"RegSetValueExW", ERROR_ACCESS_DENIED, kConstruct | kRunning},
    {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY, kConstruct},
    {"WaitForMultipleObjects", ERROR_INVALID_HANDLE, kRunning},
    // The stop that does not reach the watchers is sent again; the shutdown must not hang.
    {"SetEvent", ERROR_INVALID_HANDLE, kShutdown},
    {"WaitForSingleObject", ERROR_INVALID_HANDLE, kRunning},
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY, kConstruct},
    {"GetModuleHandleExW", ERROR_NOT_ENOUGH_MEMORY, kConstruct},
    {"CoInitialize", E_OUTOFMEMORY, kConstruct},
    {"CoCreateInstance", E_OUTOFMEMORY, kConstruct | kShutdown},
    {"SysAllocString", E_OUTOFMEMORY, kConstruct | kRunning},
    {"MMDeviceEnumerator::Create", E_OUTOFMEMORY, kConstruct | kShutdown},
    {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback", E_FAIL, kConstruct},
    {"IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", E_FAIL, kShutdown},
    {"ZelvarAPOSystem::Create", E_FAIL, kConstruct},
    {"IZelvarAPOSystem::Initialize", E_FAIL, kConstruct},
    {"IZelvarAPOSystem::GetEndpointEnumerator", E_FAIL, kConstruct},
    {"IZelvarEndpointEnumerator::Next", E_FAIL, kConstruct},
    {"IZelvarEndpointInfo::GetRegistryPath", E_FAIL, kConstruct},
    {"IZelvarEndpointInfo::QueryInterface", E_FAIL, kConstruct},
    {"IZelvarEndpointInfo4::GetRegistryPath", E_FAIL, kConstruct | kRunning},
    {"IZelvarEndpointInfo4::GetHeadsetState", E_FAIL, kConstruct | kRunning},
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Fault& fault : kFaults)
    for (Phase phase : {kConstruct, kRunning, kShutdown})
      if (fault.phases & phase) cases.push_back({fault, phase});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, NotifyFaultTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.fault.function; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
                           return name + "_" + PhaseName(info.param.phase);
                         });

}  // namespace
}  // namespace ostrel_tests

#endif
