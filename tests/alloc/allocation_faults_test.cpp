// The library never lets an exception out to its host or its platform: each allocation of its
// own that one operation, one watcher's work or one notification makes is failed in turn (the
// n-th throws std::bad_alloc), and the operation must still return with its answer or its neutral
// one, the service must still shut down and release everything, and nothing may call the host
// after the release. Runs on the model, in a program of its own that replaces operator new.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "ostrel/ostrel_c.h"
#include "platform/model/model.h"
#include "tests/alloc/library_allocations.h"
#include "tests/support.h"

namespace ostrel_tests {
namespace {

const String kGuid = TEXT("{2A6C8E0F-4B1D-4E37-9A52-C7E1F3B5D904}");
const String kArriving = TEXT("{7F3B1D5C-9E2A-4068-B4C1-D2E6A8F0C315}");
const String kSsid = TEXT("103C3059");

// Runs `run(n)` once to count the library's allocations in its armed part (n = 0), then once for
// each of them failing. Concurrent threads of the library may shift which allocation is the n-th
// from run to run, so a few runs may see theirs elsewhere; most must see it fail.
void SweepAllocations(const std::function<long(long n)>& run) {
  const long total = run(0);
  ASSERT_GT(total, 0) << "the armed part made no allocation of the library's";
  long fired = 0;
  for (long n = 1; n <= total && !::testing::Test::HasFatalFailure(); ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
    run(n);
    fired += ostrel_alloc::Fired() ? 1 : 0;
  }
  EXPECT_GE(fired * 2, total) << "most runs should meet their failing allocation";
  ::testing::Test::RecordProperty("allocations", static_cast<int>(total));
}

// One machine with a provisionable "VEN_14F1" endpoint and the APO component describing it.
struct Bench {
  Machine machine;
  ComScope com;
  std::shared_ptr<RecordingCallback> host = std::make_shared<RecordingCallback>();
  const String path = ApoPath(kGuid);
  String device_id;

  Bench() {
    device_id = machine.AddRenderEndpoint(kGuid);
    Provisionable(kGuid);
    SetDword(path, kSpeakerValue, 1);
    SetDword(FxProperties(kGuid), kHeadphoneMode, 0);
    SetDword(FxProperties(kGuid), kInternalMode, 1);
    machine.SetDefaultEndpoint(eRender, eConsole, device_id);
    machine.SetDefaultEndpoint(eRender, eMultimedia, device_id);
    machine.SetApoEndpoints({{path, false}});
    machine.AddFile(PresetFile(machine.CommonAppData(), kSsid));
    machine.WaitForNotifications();
  }

  void Provisionable(const String& guid) {
    SetString(Properties(guid), kHardwareIdValue,
              TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_") + kSsid + TEXT("&REV_1001"));
    SetDword(Properties(guid), kMarkerValue, 0);
    SetString(FxProperties(guid), kStreamEffectValue, kApoClassId);
  }

  // Releases the service, then checks that it left nothing open and calls the host no more.
  void ReleaseAndCheck(std::unique_ptr<Ostrel::AudioNotify>& service, const Holdings& held) {
    EXPECT_NO_THROW(service->Dispose());
    service.reset();
    EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
    const size_t told = host->Count();
    machine.SetDefaultEndpoint(eRender, eCommunications, device_id);
    EXPECT_TRUE(machine.WaitForNotifications());
    EXPECT_EQ(told, host->Count()) << "the host was told after the release";
    EXPECT_EQ(held, machine.Held());
    EXPECT_EQ(0, machine.ApoOutstandingReferences());
    EXPECT_EQ(0, model::GetCounts().module_refs);
  }
};

class ConstructorTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConstructorTest, NeverThrowsAndLeavesWhatTheShutdownUndoes) {
  const bool headset = GetParam();
  SweepAllocations([&](long n) {
    Bench setup;
    const Holdings held = setup.machine.Held();
    std::unique_ptr<Ostrel::AudioNotify> service;
    ostrel_alloc::FailNthLibraryAllocation(n);
    EXPECT_NO_THROW(service = std::make_unique<Ostrel::AudioNotify>(setup.host, setup.path, true, headset));
    const long counted = ostrel_alloc::Disarm();
    setup.ReleaseAndCheck(service, held);
    return counted;
  });
}

INSTANTIATE_TEST_SUITE_P(Switches, ConstructorTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithHeadset" : "WithoutHeadset"); });

// A host of the C interface that counts what it is told and when the library lets its context go.
struct CountingHost {
  std::atomic<int> calls{0};
  std::atomic<int> released{0};

  static void OSTREL_CALL Told(void* context, const ostrel_char*) { ++static_cast<CountingHost*>(context)->calls; }
  static void OSTREL_CALL Speaker(void* context, const ostrel_char*, ostrel_form_factor) {
    ++static_cast<CountingHost*>(context)->calls;
  }
  static void OSTREL_CALL Released(void* context) { ++static_cast<CountingHost*>(context)->released; }

  ostrel_callbacks Callbacks() {
    ostrel_callbacks callbacks = {};
    callbacks.size = sizeof callbacks;
    callbacks.context = this;
    callbacks.default_device_changed = &Told;
    callbacks.speaker_type_changed_in_registry = &Speaker;
    callbacks.device_added = &Told;
    callbacks.release_context = &Released;
    return callbacks;
  }
};

// A service that cannot be made whole is not handed out: when one of the library's allocations
// in ostrel_notify_create fails, the host gets null, and nothing of the service is left running,
// registered, open or allocated, nor ever calls the host. (A failure on one of the library's
// other threads, which a run may meet instead, ends only that thread's work.)
TEST_P(ConstructorTest, ACServiceThatCannotBeMadeIsNullAndLeavesNothing) {
  const bool headset = GetParam();
  {
    // What the library keeps for the whole process (the arrivals' queue, its record of the calls
    // into the host) is made by its first service, before anything is counted.
    Bench setup;
    CountingHost host;
    const ostrel_callbacks callbacks = host.Callbacks();
    ostrel_notify_release(ostrel_notify_create(&callbacks, setup.path.c_str(), 1, headset ? 1 : 0));
  }
  SweepAllocations([&](long n) {
    Bench setup;
    const Holdings held = setup.machine.Held();
    CountingHost host;
    const ostrel_callbacks callbacks = host.Callbacks();
    ostrel_alloc::FailNthLibraryAllocation(n);
    ostrel_notify* service = ostrel_notify_create(&callbacks, setup.path.c_str(), 1, headset ? 1 : 0);
    const long counted = ostrel_alloc::Disarm();
    if (ostrel_alloc::FiredOnThisThread()) {
      EXPECT_EQ(nullptr, service) << "a service was handed out without one of its allocations";
    }
    if (service) {
      ostrel_notify_release(service);
      EXPECT_EQ(1, host.released.load());
    } else {
      EXPECT_EQ(0, host.released.load()) << "a context that was never taken was let go";
    }
    // What a running watcher or a registered client would tell the host.
    SetDword(setup.path, kSpeakerValue, 2);
    setup.machine.SetDefaultEndpoint(eRender, eCommunications, setup.device_id);
    EXPECT_TRUE(setup.machine.WaitForNotifications());
    const int told = host.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(told, host.calls.load()) << "the host was told after the release, or by no service at all";
    if (!service) {
      EXPECT_EQ(0, told) << "a service that was not made told the host";
    }
    EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
    EXPECT_EQ(nullptr, setup.machine.RegisteredClient(0)) << "a client is left registered";
    EXPECT_EQ(held, setup.machine.Held());
    EXPECT_EQ(0, setup.machine.ApoOutstandingReferences());
    EXPECT_EQ(0, model::GetCounts().module_refs);
    EXPECT_FALSE(model::ModulePinned());
    EXPECT_EQ(0, ostrel_alloc::LiveBlocks()) << "the library's allocations were not all freed";
    return counted;
  });
}

// Each query answers right or with its neutral answer, releases what it opened, and throws nothing.
struct Query {
  const char* name;
  std::function<int(Bench&, Ostrel::AudioNotify&, Ostrel::AudioSupport&)> ask;
  int neutral;
};

const Query kQueries[] = {
    {"IsVendorID", [](Bench& s, Ostrel::AudioNotify&, Ostrel::AudioSupport& support) {
       return support.IsVendorID(s.path, TEXT("VEN_14F1")) ? 1 : 0;
     }, 0},
    {"GetEndpointGuidFromAPOEndpoint", [](Bench& s, Ostrel::AudioNotify&, Ostrel::AudioSupport& support) {
       return support.GetEndpointGuidFromAPOEndpoint(s.path) == kGuid ? 1 : 0;
     }, 0},
    {"GetEndpointFormFactorOfADevice", [](Bench& s, Ostrel::AudioNotify&, Ostrel::AudioSupport& support) {
       return static_cast<int>(support.GetEndpointFormFactor(s.device_id));
     }, Ostrel::kFF_NumFormFactors},
    // The driver's flags decide nothing here, so that the query goes on to the codec's state,
    // which says headphones: a query that the flags decide allocates nothing.
    {"GetEndpointFormFactorOfTheService", [](Bench& s, Ostrel::AudioNotify& service, Ostrel::AudioSupport&) {
       DeleteValue(FxProperties(kGuid), kInternalMode);
       SetDword(kApoRoot, kSpeakerValue, 2);
       return static_cast<int>(service.GetEndpointFormFactor(s.path));
     }, Ostrel::kFF_NumFormFactors},
    {"GetEndpointFormFactorOfTheDefault", [](Bench&, Ostrel::AudioNotify& service, Ostrel::AudioSupport&) {
       return static_cast<int>(service.GetEndpointFormFactor());
     }, Ostrel::kFF_NumFormFactors},
    {"IsDefaultEndpoint", [](Bench&, Ostrel::AudioNotify& service, Ostrel::AudioSupport&) {
       return service.IsDefaultEndpoint(kGuid);
     }, 0},
    // SetupConfigFiles answers nothing; what it wrote is its answer.
    {"SetupConfigFiles", [](Bench&, Ostrel::AudioNotify& service, Ostrel::AudioSupport&) {
       service.SetupConfigFiles();
       String written;
       return ReadStringValue(Properties(kGuid), kPresetPathValue, &written) ? 1 : 0;
     }, 0},
    {"AudioSupportConstructor", [](Bench& s, Ostrel::AudioNotify&, Ostrel::AudioSupport&) {
       Ostrel::AudioSupport made;
       return made.IsVendorID(s.path, TEXT("VEN_14F1")) ? 1 : 0;
     }, 0},
};

void PrintTo(const Query& query, std::ostream* out) { *out << query.name; }

class QueryTest : public ::testing::TestWithParam<Query> {};

TEST_P(QueryTest, AnswersOrGivesItsNeutralAnswer) {
  const Query& query = GetParam();
  std::optional<int> right;
  SweepAllocations([&](long n) {
    Bench setup;
    const Holdings held = setup.machine.Held();
    Ostrel::AudioSupport support;
    auto service = std::make_unique<Ostrel::AudioNotify>(setup.host, setup.path, false, false);
    int answer = -1;
    ostrel_alloc::FailNthLibraryAllocation(n);
    EXPECT_NO_THROW(answer = query.ask(setup, *service, support));
    const long counted = ostrel_alloc::Disarm();
    if (!right) right = answer;
    EXPECT_TRUE(answer == *right || answer == query.neutral) << "answered " << answer;
    setup.ReleaseAndCheck(service, held);
    return counted;
  });
  EXPECT_NE(query.neutral, right.value_or(query.neutral)) << "the clean run must answer something";
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryTest, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's threads and the platform's notification thread: the failure ends the work at
// hand (or the watcher), never the process, and the shutdown still joins and releases all.
TEST(ThreadsTest, TheSpeakerTypeWatcherSurvivesAFailedAllocation) {
  SweepAllocations([&](long n) {
    Bench setup;
    const Holdings held = setup.machine.Held();
    TraceRecorder trace;  // its texts are what the watcher allocates for
    auto service = std::make_unique<Ostrel::AudioNotify>(setup.host, setup.path, false, false);
    EXPECT_TRUE(trace.WaitFor(TEXT("Read speaker type: 0")));
    ostrel_alloc::FailNthLibraryAllocation(n);
    SetDword(setup.path, kSpeakerValue, 3);
    // What the watcher allocates for is its trace text, which a failed allocation drops: the host
    // is told all the same.
    EXPECT_TRUE(WaitUntil([&] { return setup.host->Count() > 0; }));
    const long counted = ostrel_alloc::Disarm();
    setup.ReleaseAndCheck(service, held);
    return counted;
  });
}

TEST(ThreadsTest, AnArrivalSurvivesAFailedAllocation) {
  SweepAllocations([&](long n) {
    Bench setup;
    setup.Provisionable(kArriving);
    const Holdings held = setup.machine.Held();
    TraceRecorder trace;
    auto service = std::make_unique<Ostrel::AudioNotify>(setup.host, setup.path, true, false);
    // The service's own thread, its speaker-type watcher, runs on.
    const long threads_before = model::GetCounts().running_threads;
    ostrel_alloc::FailNthLibraryAllocation(n);
    setup.machine.AddRenderEndpoint(kArriving, DEVICE_STATE_ACTIVE, true);
    EXPECT_TRUE(setup.machine.WaitForNotifications());
    // The preset-registration thread, if one started, has done its work.
    EXPECT_TRUE(WaitUntil([&] { return model::GetCounts().running_threads <= threads_before; },
                          std::chrono::seconds(3)));
    const long counted = ostrel_alloc::Disarm();
    String written;
    if (ReadStringValue(Properties(kArriving), kPresetPathValue, &written)) {
      EXPECT_EQ(Narrow(PresetFile(setup.machine.CommonAppData(), kSsid)), Narrow(written));
    }
    setup.ReleaseAndCheck(service, held);
    return counted;
  });
}

// The headset watcher allocates, once a plug is taken in, only for its trace text, which is made
// only when someone listens: a host that logs has a listener set.
TEST(ThreadsTest, TheHeadsetWatcherSurvivesAFailedAllocation) {
  SweepAllocations([&](long n) {
    Bench setup;
    TraceRecorder trace;
    const Holdings held = setup.machine.Held();
    auto service = std::make_unique<Ostrel::AudioNotify>(setup.host, setup.path, false, true);
    EXPECT_TRUE(WaitUntil([&] {
      DWORD value = 0;
      return model::CallCount("IZelvarEndpointInfo4::GetHeadsetState") >= 2 && ReadHeadsetValue(setup.path, &value);
    }));
    ostrel_alloc::FailNthLibraryAllocation(n);
    const long polls = model::CallCount("IZelvarEndpointInfo4::GetHeadsetState");
    setup.machine.SetApoHeadset(0, true);
    // Two polls later the plug has been taken in, or the watcher has ended.
    WaitUntil([&] { return model::CallCount("IZelvarEndpointInfo4::GetHeadsetState") >= polls + 2; },
              std::chrono::milliseconds(900));
    const long counted = ostrel_alloc::Disarm();
    setup.ReleaseAndCheck(service, held);
    return counted;
  });
}

}  // namespace
}  // namespace ostrel_tests
