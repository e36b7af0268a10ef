// The notification service's life (construction with its two switches, shutdown, release) and
// its device notification client, which the platform's audio service calls: default-device
// changes and arrivals reach the host, nothing else does, and nothing at all after the shutdown.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kGuid = TEXT("{6D1B2E84-9A37-4C05-B8F2-3E4A7C9D0B51}");
const String kOtherGuid = TEXT("{E2C45F09-1B7A-4D38-9E6C-80A3F5B2D417}");
const String kCaptureGuid = TEXT("{0F9E8D7C-6B5A-4938-8271-605F4E3D2C1B}");
const String kThirdGuid = TEXT("{71A3C5E7-9B1D-4F20-8462-A4C6E8F0B2D3}");

size_t CountOf(const std::vector<Call>& calls, const std::string& name) {
  size_t count = 0;
  for (const Call& call : calls) count += call.name == name;
  return count;
}

// The headset watcher's pause before its first check.
constexpr std::chrono::milliseconds kStartPause{600};
// What "promptly" means for a shutdown or release: the watchers' own pauses and some slack.
constexpr std::chrono::milliseconds kPrompt{2000};

class ServiceTest : public ServiceMachineTest {
 protected:
  ServiceTest() : ServiceMachineTest(kGuid) {}

  std::unique_ptr<Ostrel::AudioNotify> Create(bool device_notifications, bool headset_monitoring) {
    return std::make_unique<Ostrel::AudioNotify>(m_Host, m_Path, device_notifications,
                                                 headset_monitoring);
  }

  bool HeadsetValueWritten() const {
    DWORD value = 0;
    return ReadHeadsetValue(m_Path, &value) && value != 3;
  }

  // Waits until the endpoint is provisioned, which also lets the library's thread finish its
  // work before the machine goes.
  void WaitForProvisioning(const String& guid) {
    EXPECT_TRUE(WaitUntil([&] { return Provisioned(guid); })) << "the arrival was not provisioned";
  }

};

// ---- The two switches ---------------------------------------------------------------------------

struct Switches {
  bool device_notifications;
  bool headset_monitoring;
};

class SwitchesTest : public ServiceTest, public ::testing::WithParamInterface<Switches> {};

TEST_P(SwitchesTest, GateTheirOwnPartsAlone) {
  const Switches switches = GetParam();
  const Holdings held = m_Machine.Held();
  Stopwatch life;
  auto service = Create(switches.device_notifications, switches.headset_monitoring);

  // The speaker-type watcher runs whatever the switches say.
  EXPECT_TRUE(m_Trace.WaitFor(TEXT("Waiting on changes to ") + m_Path));
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));

  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(switches.device_notifications ? 1u : 0u, CountOf(m_Host->Calls(), "DefaultDeviceChanged"));

  // A running headset watcher makes its first check, and writes, before it sees the stop; so
  // whether the value was written after the shutdown shows whether one ran.
  service->ShutdownNotifications();
  EXPECT_EQ(switches.headset_monitoring, HeadsetValueWritten());
  if (switches.headset_monitoring) {
    EXPECT_GE(life.Elapsed(), kStartPause - std::chrono::milliseconds(50));
  }
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());

  service->Dispose();
  EXPECT_EQ(held, m_Machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Combinations, SwitchesTest,
                         ::testing::Values(Switches{false, false}, Switches{true, false},
                                           Switches{false, true}, Switches{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.device_notifications ? "Devices" : "NoDevices") +
                                  (info.param.headset_monitoring ? "Headset" : "NoHeadset");
                         });

#ifdef OSTREL_PLATFORM_MODEL
TEST_F(ServiceTest, WithoutDeviceNotificationsNoEnumeratorIsMade) {
  auto service = Create(false, false);
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
  service->Dispose();
  EXPECT_EQ(0, model::CallCount("MMDeviceEnumerator::Create"));
  EXPECT_EQ(0, model::CallCount("CoCreateInstance"));
}
#endif

// ---- Release from every state --------------------------------------------------------------------

enum class Operation { Shutdown, Dispose, Destroy };

struct Sequence {
  const char* name;
  std::vector<Operation> operations;
};

class ReleaseSequenceTest : public ServiceTest, public ::testing::WithParamInterface<Sequence> {};

// Each operation returns promptly, the path stays as given, and once released nothing is held.
TEST_P(ReleaseSequenceTest, ReturnsPromptlyAndReleasesEverything) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, true);
  // Running, with both watchers past their start.
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
  ASSERT_TRUE(WaitUntil([&] { return HeadsetValueWritten(); }));

  for (Operation operation : GetParam().operations) {
    Stopwatch watch;
    switch (operation) {
      case Operation::Shutdown: service->ShutdownNotifications(); break;
      case Operation::Dispose: service->Dispose(); break;
      case Operation::Destroy: service.reset(); break;
    }
    EXPECT_LT(watch.Elapsed(), kPrompt);
    if (service) {
      EXPECT_EQ(m_Path, service->RegistryPath());
    }
    EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
  }
  EXPECT_EQ(held, m_Machine.Held());
}

const Sequence kSequences[] = {
    {"ShutdownThenDispose", {Operation::Shutdown, Operation::Dispose, Operation::Destroy}},
    {"ShutdownTwice", {Operation::Shutdown, Operation::Shutdown, Operation::Destroy}},
    {"DisposeTwice", {Operation::Dispose, Operation::Dispose, Operation::Destroy}},
    {"ShutdownAfterDispose", {Operation::Dispose, Operation::Shutdown, Operation::Destroy}},
    {"DestroyWhileRunning", {Operation::Destroy}},
    {"DestroyAfterShutdown", {Operation::Shutdown, Operation::Destroy}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ReleaseSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, RegistryPathIsTheTextGiven) {
  const String path = m_Path + TEXT("\\Odd {path} \\\\ with\ttabs");
  Ostrel::AudioNotify service(m_Host, path, false, false);
  EXPECT_EQ(path, service.RegistryPath());
  service.ShutdownNotifications();
  EXPECT_EQ(path, service.RegistryPath());
  service.Dispose();
  EXPECT_EQ(path, service.RegistryPath());
}

// Running with both switches on: the release stops both watchers within their pauses.
TEST_F(ServiceTest, ReleaseWhileRunningIsPromptAndHoldsNothing) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, true);
  ASSERT_TRUE(WaitUntil([&] { return HeadsetValueWritten(); }));
  Stopwatch release;
  service->Dispose();
  EXPECT_LT(release.Elapsed(), kPrompt);
  EXPECT_EQ(held, m_Machine.Held());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
}

// Shut down: the client and the watchers are gone, the helper and the stop event remain until
// the release.
TEST_F(ServiceTest, ShutDownKeepsOnlyTheStopEvent) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, true);
  ASSERT_TRUE(WaitUntil([&] { return HeadsetValueWritten(); }));
  service->ShutdownNotifications();
  Holdings shut_down = m_Machine.Held();
  if (m_Machine.IsModel()) {
    Holdings expected = held;
    expected.open_handles += 1;
    EXPECT_EQ(expected, shut_down);
  }
  Stopwatch release;
  service->Dispose();
  EXPECT_LT(release.Elapsed(), std::chrono::milliseconds(500)) << "nothing was left to wait for";
  EXPECT_EQ(held, m_Machine.Held());
}

// Both watchers ended by themselves (no watched key opens, no component): the release has
// nothing to wait for.
TEST_F(ServiceTest, ReleaseAfterTheWatchersEndedEarly) {
  DeleteTree(m_Path);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_Path.c_str(), KEY_WOW64_64KEY, 0);
  DeleteTree(FxProperties(kGuid));
  m_Machine.RemoveApo();
  const Holdings held = m_Machine.Held();
  auto service = Create(true, true);
  EXPECT_TRUE(m_Trace.WaitFor(TEXT("Waiting on changes to ") + m_Path));
  std::this_thread::sleep_for(kStartPause + std::chrono::milliseconds(300));
  EXPECT_EQ(0u, m_Trace.CountStartingWith(TEXT("Read speaker type: ")));
  Stopwatch release;
  service->Dispose();
  EXPECT_LT(release.Elapsed(), std::chrono::milliseconds(150));
  EXPECT_EQ(held, m_Machine.Held());
  EXPECT_EQ(0, m_Machine.ApoOutstandingReferences());
}

// ---- COM on the constructor's thread ----------------------------------------------------------

// Without COM the enumerator cannot be made: the client stays unregistered and the host hears
// of no device, while the watchers run all the same.
TEST_F(ServiceTest, ConstructorWithoutComRegistersNothing) {
  const Holdings held = m_Machine.Held();
  std::unique_ptr<Ostrel::AudioNotify> service;
  std::thread([&] { service = Create(true, false); }).join();
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));

  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  SetDword(m_Path, kSpeakerValue, 2);
  ASSERT_TRUE(m_Host->WaitForCount(1));
  EXPECT_EQ(std::vector<Call>{SpeakerTypeCall(m_Path, Ostrel::kFF_Headphones)}, m_Host->Calls());

  std::thread([&] { service->Dispose(); }).join();
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_EQ(0, model::CallCount("IMMDeviceEnumerator::RegisterEndpointNotificationCallback"));
  EXPECT_EQ(0, model::CallCount("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback"));
#endif
  EXPECT_EQ(0u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ")));
  EXPECT_EQ(held, m_Machine.Held());
}

// ---- The device notification client -----------------------------------------------------------

struct DefaultChange {
  EDataFlow flow;
  ERole role;
};

// Every flow and role reaches the host, each report as one call, without saying which.
TEST_F(ServiceTest, DefaultDeviceChangesOfEveryFlowAndRoleReachTheHost) {
  const String capture_id = m_Machine.AddCaptureEndpoint(kCaptureGuid);
  auto service = Create(true, false);
  const DefaultChange changes[] = {{eRender, eConsole},   {eRender, eMultimedia},
                                   {eRender, eCommunications}, {eCapture, eConsole},
                                   {eCapture, eMultimedia},    {eCapture, eCommunications}};
  std::vector<Call> expected;
  for (const DefaultChange& change : changes) {
    const String& id = change.flow == eRender ? m_DeviceId : capture_id;
    ASSERT_TRUE(m_Machine.SetDefaultEndpoint(change.flow, change.role, id));
    expected.push_back({"DefaultDeviceChanged", id});
  }
  // No device left for a role reaches the host as empty text.
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eMultimedia, String()));
  expected.push_back({"DefaultDeviceChanged", String()});
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(expected, m_Host->Calls());
  for (const Call& call : m_Host->Calls()) EXPECT_NE(GetCurrentThreadId(), call.thread);
  service->Dispose();
}

// Each arrival is told once, after its preset-registration thread has started; that thread
// provisions the endpoint some 600 ms later.
TEST_F(ServiceTest, EachArrivalIsToldOnceAndProvisionedLater) {
  MakeProvisionable(m_Machine, kOtherGuid);
  MakeProvisionable(m_Machine, kThirdGuid);
  auto service = Create(true, false);
#ifdef OSTREL_PLATFORM_MODEL
  // The service's speaker-type watcher runs throughout (the keys it watches are there); the
  // preset-registration thread comes on top of it.
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Waiting on changes to ") + m_Path));
  const long threads_before = model::GetCounts().running_threads;
  std::atomic<long> threads_at_call{-1};
  m_Host->SetHook([&](const Call& call) {
    if (call.name == "DeviceAdded") threads_at_call = model::GetCounts().running_threads;
  });
#endif
  Stopwatch since_arrival;
  const String first = m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  ASSERT_TRUE(m_Host->WaitForCount(1));
  EXPECT_EQ((std::vector<Call>{Call{"DeviceAdded", first}}), m_Host->Calls());
  EXPECT_EQ(0u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ")));
  EXPECT_FALSE(Provisioned(kOtherGuid)) << "provisioned before its delay";
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_GE(threads_at_call.load(), threads_before + 1) << "the host heard of the arrival before the thread started";
#endif
  WaitForProvisioning(kOtherGuid);
  EXPECT_GE(since_arrival.Elapsed(), std::chrono::milliseconds(550));

  const String second = m_Machine.AddRenderEndpoint(kThirdGuid, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(m_Host->WaitForCount(2));
  WaitForProvisioning(kThirdGuid);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ") + first));
  EXPECT_EQ(1u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ") + second));
  EXPECT_EQ(2u, m_Host->Count());
  service->Dispose();
}

TEST_F(ServiceTest, StateChangesRemovalsAndPropertiesAreNotTold) {
  const String other = m_Machine.AddRenderEndpoint(kOtherGuid);
  auto service = Create(true, false);
  ASSERT_TRUE(m_Machine.SetEndpointState(other, DEVICE_STATE_DISABLED));
  ASSERT_TRUE(m_Machine.SetEndpointProperty(other, kFormFactorKey, 1));
  ASSERT_TRUE(m_Machine.RemoveEndpoint(other));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(0u, m_Host->Count());
  service->Dispose();
}

TEST_F(ServiceTest, NothingReachesTheHostAfterShutdown) {
  auto service = Create(true, true);
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
  service->ShutdownNotifications();
  const size_t told = m_Host->Count();

  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  m_Machine.SetApoHeadset(0, true);
  SetDword(m_Path, kSpeakerValue, 2);
  SetDword(FxProperties(kGuid), kHeadphoneMode, 1);
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(told, m_Host->Count());
  EXPECT_EQ(0u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ")));
  service->Dispose();
}

// ---- The client's COM identity ------------------------------------------------------------------

constexpr IID kClassFactoryId = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The client's own id with its last byte changed: a comparison that stops short would take it.
constexpr IID kNearNotificationClientId = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC1}};
constexpr IID kRandomId = {0x5B0E7F3A, 0xC914, 0x4E62, {0x9D, 0x21, 0x8A, 0x47, 0xF0, 0x3C, 0x6E, 0xB5}};

struct QueryCase {
  const char* name;
  IID iid;
  bool accepted;  // S_OK and the client's own address; otherwise E_NOINTERFACE and null
};

const QueryCase kQueryCases[] = {
    {"IUnknown", kUnknownId, true},
    {"IMMNotificationClient", kNotificationClientId, true},
    {"IClassFactory", kClassFactoryId, false},
    {"IMMDeviceEnumerator", kDeviceEnumeratorId, false},
    {"IMMNotificationClient with one byte changed", kNearNotificationClientId, false},
    {"a random id", kRandomId, false},
};

// The service running with device notifications, and the client it registered, which only the
// platform ever sees.
class NotificationServiceClientTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    m_Service = Create(true, false);
    m_Client = m_Machine.RegisteredClient(0);
    ASSERT_NE(nullptr, m_Client) << "the service registered no client";
    ASSERT_EQ(nullptr, m_Machine.RegisteredClient(1)) << "the service registered more than one client";
  }
  void TearDown() override {
    if (m_Service) m_Service->Dispose();
  }

  std::unique_ptr<Ostrel::AudioNotify> m_Service;
  IMMNotificationClient* m_Client = nullptr;  // the service's; valid while it stays registered
};

// Both of the client's ids give its one address; every other id gives null, and no place to store
// the answer in gives E_POINTER whatever the id.
TEST_F(NotificationServiceClientTest, QueryInterfaceAnswersForItsTwoIdsOnly) {
  int sentinel = 0;
  for (const QueryCase& query : kQueryCases) {
    SCOPED_TRACE(query.name);
    void* answer = &sentinel;
    const HRESULT result = m_Client->QueryInterface(query.iid, &answer);
    if (query.accepted) {
      EXPECT_EQ(S_OK, result);
      EXPECT_EQ(static_cast<void*>(m_Client), answer);
      // The reference that a successful query hands out goes back, as any caller gives it back.
      if (answer == static_cast<void*>(m_Client)) {
        EXPECT_EQ(1u, static_cast<IUnknown*>(answer)->Release());
      }
    } else {
      EXPECT_EQ(E_NOINTERFACE, result);
      EXPECT_EQ(nullptr, answer);
    }
    EXPECT_EQ(E_POINTER, m_Client->QueryInterface(query.iid, nullptr));
  }
}

// The platform's reference counting changes nothing: the counts are fixed, more releases than
// references free nothing, the client still tells the host, and only the shutdown unregisters it.
TEST_F(NotificationServiceClientTest, ReferenceCountsChangeNothingAndShutdownUnregisters) {
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(2u, m_Client->AddRef());
    for (int release = 0; release < 10; ++release) EXPECT_EQ(1u, m_Client->Release());
  }
  EXPECT_EQ(m_Client, m_Machine.RegisteredClient(0));

  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ((std::vector<Call>{Call{"DefaultDeviceChanged", m_DeviceId}}), m_Host->Calls());

  m_Service->ShutdownNotifications();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0));
}

// ---- Letting the service go on a thread without COM --------------------------------------------

// A host may release a service on any thread, also one without COM, where no enumerator can be
// made to withdraw the registration: the library makes one on a thread of its own, so that the
// client is unregistered and freed all the same, and the library is not kept loaded for it.
TEST_F(ServiceTest, AReleaseOnAThreadWithoutComUnregistersTheClient) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, false);
  ASSERT_NE(nullptr, m_Machine.RegisteredClient(0));
  std::thread([&] { service.reset(); }).join();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0)) << "the client is still registered";
  EXPECT_EQ(1, m_Host.use_count()) << "the client, or the service, still holds the host's callback";
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(0u, m_Host->Count());
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_FALSE(model::ModulePinned()) << "a client that was unregistered needs no pinned library";
#endif
  EXPECT_EQ(held, m_Machine.Held());
}

// ---- A client whose unregistration fails -------------------------------------------------------

constexpr const char* kUnregister = "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback";

// The shutdown could not withdraw the registration, so the platform may still call the client:
// it stays alive (the platform's calls of it still return) and tells the host nothing, and the
// next shutdown tries again.
TEST_F(ServiceTest, AFailedUnregistrationIsTriedAgainByTheNextShutdown) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, false);
  ASSERT_TRUE(m_Machine.FailAudioMethod(kUnregister, 1, E_FAIL));
  service->ShutdownNotifications();
  EXPECT_NE(nullptr, m_Machine.RegisteredClient(0)) << "the client is no longer registered";
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(0u, m_Host->Count()) << "the client told the host after the shutdown";

  service->ShutdownNotifications();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0)) << "the second shutdown did not unregister";
  service->Dispose();
  EXPECT_EQ(held, m_Machine.Held());
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_FALSE(model::ModulePinned()) << "a client that was unregistered in the end needs no pinned library";
#endif
}

// When the unregistration never succeeds, the client is left to the process, registered and
// silent. The host's callback object goes with the service all the same: nothing calls it after
// the release.
TEST_F(ServiceTest, AClientThatCannotBeUnregisteredIsLeftSilent) {
  auto service = Create(true, false);
  ASSERT_TRUE(m_Machine.FailAudioMethod(kUnregister, 0, E_FAIL));
  service->ShutdownNotifications();
  service.reset();
  EXPECT_NE(nullptr, m_Machine.RegisteredClient(0));
  EXPECT_EQ(1, m_Host.use_count()) << "the service did not let the host's callback object go";
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(0u, m_Host->Count());
#ifdef OSTREL_PLATFORM_MODEL
  // The platform may call it for the rest of the process, so the library's code stays loaded.
  EXPECT_TRUE(model::ModulePinned());
#endif
}

// Silencing waits for a call of the host that a notification had begun: once the shutdown has
// returned, nothing of the client runs any more.
TEST_F(ServiceTest, TheShutdownWaitsForTheSilencedClientsCallInProgress) {
  auto service = Create(true, false);
  ASSERT_TRUE(m_Machine.FailAudioMethod(kUnregister, 0, E_FAIL));
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  m_Host->SetHook([&](const Call&) {
    std::unique_lock<std::mutex> hold(lock);
    inside = true;
    changed.notify_all();
    changed.wait_for(hold, kPatience, [&] { return released; });
  });
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, kPatience, [&] { return inside; }));
  }
  std::atomic<bool> returned{false};
  std::thread host([&] {
    ComScope com;
    service->ShutdownNotifications();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned) << "the shutdown returned while the host was still being told";
  {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  host.join();
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  const size_t told = m_Host->Count();
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eMultimedia, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(told, m_Host->Count()) << "the host was told after the shutdown";
  m_Host->SetHook(nullptr);
}

// A preset-registration thread does not belong to the service: one still in its delay when the
// service goes completes on its own.
TEST_F(ServiceTest, PresetRegistrationOutlivesTheService) {
  MakeProvisionable(m_Machine, kOtherGuid);
  auto service = Create(true, false);
  m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(m_Host->WaitForCount(1));
  service.reset();
  EXPECT_EQ(0u, m_Trace.CountStartingWith(TEXT("InitRegistry for device ")));
  WaitForProvisioning(kOtherGuid);
}

// Notifications that come as soon as the client is registered, while the constructor may still
// be running, reach the host.
TEST_F(ServiceTest, NotificationsRightAfterRegistrationReachTheHost) {
#ifndef OSTREL_PLATFORM_MODEL
  GTEST_SKIP() << "the moment of the registration call can be seen only on the model";
#else
  std::atomic<bool> constructed{false};
  std::atomic<bool> told_while_constructing{false};
  m_Host->SetHook([&](const Call&) {
    if (!constructed) told_while_constructing = true;
  });
  std::thread trigger([&] {
    // From the moment the registration call is made, changes come until the host hears of one.
    if (!WaitUntil([] {
          return model::CallCount("IMMDeviceEnumerator::RegisterEndpointNotificationCallback") > 0;
        }))
      return;
    Stopwatch patience;
    while (m_Host->Count() == 0 && patience.Elapsed() < kPatience) {
      m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto service = Create(true, false);
  constructed = true;
  trigger.join();
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  ASSERT_GE(m_Host->Count(), 1u);
  for (const Call& call : m_Host->Calls()) EXPECT_EQ((Call{"DefaultDeviceChanged", m_DeviceId}), call);
  RecordProperty("told_while_constructing", told_while_constructing ? "yes" : "no");
  service->Dispose();
#endif
}

// ---- Shutting down from inside a callback ----------------------------------------------------

// Ends the whole run, loudly, when `done` does not come in time: a thread of the library or of the
// platform that hangs cannot be taken back, and the machine cannot be reset under it.
void WaitOrEndTheRun(const std::function<bool()>& done, const char* what) {
  if (WaitUntil(done, std::chrono::seconds(20))) return;
  std::fprintf(stderr, "%s: not within 20 s, the run ends here\n", what);
  std::fflush(stderr);
  std::abort();
}

enum class Inside { SpeakerTypeChanged, DeviceAdded, DefaultDeviceChanged };

const char* NameOf(Inside callback) {
  switch (callback) {
    case Inside::SpeakerTypeChanged: return "SpeakerTypeChangedInRegistry";
    case Inside::DeviceAdded: return "DeviceAdded";
    case Inside::DefaultDeviceChanged: return "DefaultDeviceChanged";
  }
  return "?";
}

const char* NameOf(Operation operation) {
  switch (operation) {
    case Operation::Shutdown: return "Shutdown";
    case Operation::Dispose: return "Dispose";
    case Operation::Destroy: return "Destroy";
  }
  return "?";
}

// What a host that stops its service from inside a callback saw, kept apart from the callback
// object, which the library may let go of before the test is done looking.
struct Stopped {
  std::atomic<bool> operated{false};   // the operation inside the callback has returned
  std::atomic<long> operation_ms{-1};  // how long it took
  std::atomic<int> calls{0};           // calls of the host, the one that stopped it included
  std::atomic<int> calls_after{0};     // calls that began after the operation had returned
  std::atomic<int> in_call{0};         // calls running now
  std::atomic<bool> destroyed{false};  // the callback object is gone
  std::atomic<bool> destroyed_in_call{false};  // ... while one of its calls still ran
};

// A host's callback that, the first time `callback` comes, stops its service with `operation`:
// Destroy lets the service go, and with it the host's own last reference to this object, which
// the library then holds alone. It touches its own members after the operation, as a host's
// method may, so that an object freed under its call shows (a sanitizer sees the use).
class StoppingCallback : public Ostrel::NotificationCallback {
 public:
  StoppingCallback(std::shared_ptr<Stopped> seen, Inside callback, Operation operation,
                   std::unique_ptr<Ostrel::AudioNotify>* service)
      : m_Seen(std::move(seen)), m_Callback(callback), m_Operation(operation), m_Service(service) {}
  ~StoppingCallback() override {
    m_Seen->destroyed_in_call = m_Seen->in_call.load() != 0;
    m_Seen->destroyed = true;
  }

  void DefaultDeviceChanged(const String&) override { Came(Inside::DefaultDeviceChanged); }
  void SpeakerTypeChangedInRegistry(const String&, FormFactor) override { Came(Inside::SpeakerTypeChanged); }
  void DeviceAdded(const String&) override { Came(Inside::DeviceAdded); }

 private:
  void Came(Inside callback) {
    ++m_Seen->in_call;
    ++m_Seen->calls;
    if (m_Seen->operated) ++m_Seen->calls_after;
    if (callback == m_Callback && !m_Operating.exchange(true)) {
      Stopwatch watch;
      switch (m_Operation) {
        case Operation::Shutdown: (*m_Service)->ShutdownNotifications(); break;
        case Operation::Dispose: (*m_Service)->Dispose(); break;
        case Operation::Destroy: m_Service->reset(); break;
      }
      m_Seen->operation_ms = static_cast<long>(watch.Elapsed().count());
      m_Seen->operated = true;
      // A host goes on with its own state after the call.
      m_Told.push_back(NameOf(callback));
    }
    --m_Seen->in_call;
  }

  const std::shared_ptr<Stopped> m_Seen;
  const Inside m_Callback;
  const Operation m_Operation;
  std::unique_ptr<Ostrel::AudioNotify>* const m_Service;
  std::atomic<bool> m_Operating{false};
  std::vector<std::string> m_Told;
};

struct InsideCase {
  Inside callback;
  Operation operation;
};

void PrintTo(const InsideCase& inside, std::ostream* out) {
  *out << NameOf(inside.operation) << " inside " << NameOf(inside.callback);
}

class StopInsideTest : public ServiceTest, public ::testing::WithParamInterface<InsideCase> {
 protected:
  // Makes the platform or the watcher call `callback`, with data that differ from the last time.
  void Provoke(Inside callback) {
    ++m_Round;
    switch (callback) {
      case Inside::SpeakerTypeChanged:
        SetDword(m_Path, kSpeakerValue, m_Round % 2 == 1 ? 2 : 1);
        break;
      case Inside::DeviceAdded:
        m_Machine.AddRenderEndpoint(m_Round % 2 == 1 ? kOtherGuid : kThirdGuid, DEVICE_STATE_ACTIVE, true);
        break;
      case Inside::DefaultDeviceChanged:
        ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, m_Round % 2 == 1 ? eConsole : eMultimedia, m_DeviceId));
        break;
    }
  }

  int m_Round = 0;
};

// The operation returns at once and throws nothing; nothing reaches the host after it; the rest
// of the shutdown happens on the library's own, the host's callback object is let go only once its
// call has returned, and in the end nothing is left registered, running or open. A host that
// released nothing inside the callback releases the service on its own thread afterwards, as
// before.
TEST_P(StopInsideTest, ReturnsAtOnceAndNothingComesAfter) {
  const InsideCase inside = GetParam();
  const Holdings held = m_Machine.Held();
  auto seen = std::make_shared<Stopped>();
  std::unique_ptr<Ostrel::AudioNotify> service;
  {
    auto callback = std::make_shared<StoppingCallback>(seen, inside.callback, inside.operation, &service);
    service = std::make_unique<Ostrel::AudioNotify>(callback, m_Path, true, false);
  }
  ASSERT_TRUE(m_Trace.WaitFor(TEXT("Read speaker type: 1")));
  ASSERT_NE(nullptr, m_Machine.RegisteredClient(0));

  Provoke(inside.callback);
  WaitOrEndTheRun([&] { return seen->operated.load(); }, "the operation inside the callback");
  EXPECT_LT(seen->operation_ms.load(), 500) << "inside " << NameOf(inside.callback);
  RecordProperty("operation_ms", static_cast<int>(seen->operation_ms.load()));
  EXPECT_TRUE(m_Machine.WaitForNotifications());

  // Every kind of call once more: none reaches the host.
  for (Inside next : {Inside::SpeakerTypeChanged, Inside::DeviceAdded, Inside::DefaultDeviceChanged})
    Provoke(next);
  EXPECT_TRUE(m_Machine.WaitForNotifications());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(0, seen->calls_after.load());
  EXPECT_EQ(1, seen->calls.load());

  if (service) {
    // Shut down or disposed inside: the host's own release still returns promptly.
    Stopwatch release;
    service.reset();
    EXPECT_LT(release.Elapsed(), kPrompt);
  }
  EXPECT_TRUE(WaitUntil([&] { return seen->destroyed.load(); })) << "the callback object was kept";
  EXPECT_FALSE(seen->destroyed_in_call) << "the callback object went while its call still ran";
  EXPECT_TRUE(WaitUntil([&] { return m_Machine.RegisteredClient(0) == nullptr; }))
      << "the client is still registered";
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
  EXPECT_EQ(0, model::GetCounts().module_refs);
  EXPECT_FALSE(model::ModulePinned());
#endif
  EXPECT_EQ(held, m_Machine.Held());
}

const InsideCase kInsideCases[] = {
    {Inside::SpeakerTypeChanged, Operation::Shutdown},   {Inside::SpeakerTypeChanged, Operation::Dispose},
    {Inside::SpeakerTypeChanged, Operation::Destroy},    {Inside::DeviceAdded, Operation::Shutdown},
    {Inside::DeviceAdded, Operation::Dispose},           {Inside::DeviceAdded, Operation::Destroy},
    {Inside::DefaultDeviceChanged, Operation::Shutdown}, {Inside::DefaultDeviceChanged, Operation::Dispose},
    {Inside::DefaultDeviceChanged, Operation::Destroy},
};

INSTANTIATE_TEST_SUITE_P(Callbacks, StopInsideTest, ::testing::ValuesIn(kInsideCases), [](const auto& info) {
  return std::string(NameOf(info.param.callback)) + "_" + NameOf(info.param.operation);
});

// A host that makes a second service from inside DeviceAdded: the constructor returns at once,
// and the second service's registration, which the platform forbids on its notification thread,
// is made on the library's own, so that the second service hears of devices all the same.
TEST_F(ServiceTest, ASecondServiceMadeInsideDeviceAddedHearsOfDevices) {
  auto second_host = std::make_shared<RecordingCallback>();
  std::unique_ptr<Ostrel::AudioNotify> second;
  std::atomic<long> construction_ms{-1};
  m_Host->SetHook([&](const Call& call) {
    if (call.name != "DeviceAdded" || second) return;
    Stopwatch watch;
    second = std::make_unique<Ostrel::AudioNotify>(second_host, m_Path, true, false);
    construction_ms = static_cast<long>(watch.Elapsed().count());
  });
  auto first = Create(true, false);
  m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  WaitOrEndTheRun([&] { return construction_ms.load() >= 0; }, "the constructor inside DeviceAdded");
  EXPECT_LT(construction_ms.load(), 500);
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  m_Host->SetHook(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return m_Machine.RegisteredClient(1) != nullptr; }))
      << "the second service did not register";

  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ((std::vector<Call>{Call{"DefaultDeviceChanged", m_DeviceId}}), second_host->Calls());

  second.reset();
  first.reset();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0));
  EXPECT_EQ(1, second_host.use_count());
}

// A host that lets another service go from inside DeviceAdded: the release returns at once, the
// other service's host hears nothing more, and its unregistration, which the platform forbids on
// its notification thread, is made on the library's own.
TEST_F(ServiceTest, ReleasingAnotherServiceInsideDeviceAddedIsPromptAndUnregistersIt) {
  auto other_host = std::make_shared<RecordingCallback>();
  auto other = std::make_unique<Ostrel::AudioNotify>(other_host, m_Path, true, false);
  auto first = Create(true, false);
  ASSERT_NE(nullptr, m_Machine.RegisteredClient(1));
  std::atomic<long> release_ms{-1};
  m_Host->SetHook([&](const Call& call) {
    if (call.name != "DeviceAdded" || !other) return;
    Stopwatch watch;
    other.reset();
    release_ms = static_cast<long>(watch.Elapsed().count());
  });
  m_Machine.AddRenderEndpoint(kOtherGuid, DEVICE_STATE_ACTIVE, true);
  WaitOrEndTheRun([&] { return release_ms.load() >= 0; }, "the release inside DeviceAdded");
  EXPECT_LT(release_ms.load(), 500);
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  m_Host->SetHook(nullptr);
  const size_t told = other_host->Count();
  ASSERT_TRUE(m_Machine.SetDefaultEndpoint(eRender, eConsole, m_DeviceId));
  ASSERT_TRUE(m_Machine.WaitForNotifications());
  EXPECT_EQ(told, other_host->Count()) << "the released service's host was told";
  EXPECT_TRUE(WaitUntil([&] { return m_Machine.RegisteredClient(1) == nullptr; }))
      << "the released service's client is still registered";
  EXPECT_TRUE(WaitUntil([&] { return other_host.use_count() == 1; }));
  first.reset();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0));
}

// A release whose first unregistration fails (a passing failure of the platform) tries again
// before it keeps the client: the client is unregistered and freed, the library not kept loaded.
TEST_F(ServiceTest, AReleaseTriesAPassingUnregistrationFailureAgain) {
  const Holdings held = m_Machine.Held();
  auto service = Create(true, false);
  ASSERT_TRUE(m_Machine.FailAudioMethod(kUnregister, 1, E_FAIL));
  service.reset();
  EXPECT_EQ(nullptr, m_Machine.RegisteredClient(0)) << "the client was kept after one failure";
  EXPECT_EQ(1, m_Host.use_count());
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_EQ(2, model::CallCount(kUnregister));
  EXPECT_FALSE(model::ModulePinned()) << "the library was pinned for a client that was unregistered";
#endif
  EXPECT_EQ(held, m_Machine.Held());
}

}  // namespace
}  // namespace ostrel_tests
