// Every platform call that a query or SetupConfigFiles makes, failed once, one at a time: the
// answer is the neutral one or the documented fallback, and everything that the operation took
// it gives back. Model only: Windows cannot be made to fail a chosen call.
#ifndef _WIN32

#include <map>
#include <memory>
#include <set>

#include "platform/model/model.h"
#include "tests/support.h"

namespace ostrel_tests {
namespace {

const String kOwn = TEXT("{A1A1A1A1-0000-0000-0000-000000000001}");
const String kOther = TEXT("{B2B2B2B2-0000-0000-0000-000000000002}");
const String kOldPath = TEXT("C:\\Old\\presets_OLD.xml");

// Calls whose failure is not the caller's to handle: a close that fails leaves its handle open on
// Windows too, and the model refuses faults on calls that cannot fail.
const std::set<std::string> kNotFailed = {"RegCloseKey",   "CloseHandle",   "CoTaskMemFree", "SysFreeString",
                                          "CoUninitialize", "Sleep",        "GetCurrentThreadId",
                                          "GetTickCount",   "SysStringLen", "VerSetConditionMask",
                                          "FreeLibraryAndExitThread", "GetCurrentProcess",
                                          "InitializeSRWLock", "AcquireSRWLockExclusive",
                                          "ReleaseSRWLockExclusive", "AcquireSRWLockShared",
                                          "ReleaseSRWLockShared", "InitializeConditionVariable",
                                          "WakeConditionVariable", "WakeAllConditionVariable"};

int32_t ErrorFor(const std::string& function) {
  // Interface methods and the COM and shell calls return an HRESULT; the rest an LSTATUS, or a
  // BOOL or handle with the error in GetLastError().
  static const std::set<std::string> hresults = {"CoCreateInstance", "CoInitialize", "CoInitializeEx",
                                                 "SHGetFolderPathW", "PropVariantClear"};
  if (function.find("::") != std::string::npos || hresults.count(function)) return E_FAIL;
  return ERROR_ACCESS_DENIED;
}

// One operation: how the machine is set up, what is made before the calls are counted, the run
// whose calls are failed, and which answers a failure may give.
struct Scenario {
  const char* name;
  std::function<void(Machine&)> setup;
  std::string clean_answer;
  // The answers allowed when the k-th call of `function` fails.
  std::function<std::set<std::string>(const std::string& function, long k)> allowed;
  // Runs the operation on objects made by `prepare`, which the harness makes before counting.
  std::function<std::function<std::string()>(Machine&)> prepare;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

std::string Number(long value) { return std::to_string(value); }

std::function<std::set<std::string>(const std::string&, long)> Either(std::set<std::string> any,
                                                                      std::set<std::string> decisive_names,
                                                                      std::string decisive_answer) {
  return [=](const std::string& function, long) {
    if (decisive_names.count(function)) return std::set<std::string>{decisive_answer};
    return any;
  };
}

void DriverFlag(const String& guid, const String& name, DWORD value) { SetDword(FxProperties(guid), name, value); }

// An AudioSupport, or a service whose watchers are stopped first so that only the operation runs.
struct Objects {
  std::unique_ptr<Ostrel::AudioSupport> support = std::make_unique<Ostrel::AudioSupport>();
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  std::unique_ptr<Ostrel::AudioNotify> service;
  void MakeService(const String& path) {
    service = std::make_unique<Ostrel::AudioNotify>(callback, path, false, false);
    service->ShutdownNotifications();
  }
};

template <typename Run>
std::function<std::function<std::string()>(Machine&)> With(bool service, Run run) {
  return [=](Machine&) {
    auto objects = std::make_shared<Objects>();
    if (service) objects->MakeService(ApoPath(kOwn));
    return std::function<std::string()>([objects, run] { return run(*objects); });
  };
}

const std::set<std::string> kCoreAudioForDevice = {"CoCreateInstance", "IMMDeviceEnumerator::GetDevice",
                                                   "IMMDevice::OpenPropertyStore", "IPropertyStore::GetValue"};
const std::set<std::string> kCoreAudioForDefault = {"CoCreateInstance", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                                                    "IMMDevice::GetId"};

void Provisionable(Machine& m, const String& guid) {
  m.AddRenderEndpoint(guid);
  SetString(Properties(guid), TEXT("Value0"), kVen14F1HardwareId);
  SetDword(Properties(guid), kMarkerValue, 1);
  SetString(Properties(guid), kPresetPathValue, kOldPath);
  DriverFlag(guid, TEXT("unrelated"), 1);
}

const Scenario kScenarios[] = {
    {"GetEndpointGuidFromAPOEndpoint",
     [](Machine& m) {
       m.AddRenderEndpoint(kOwn);
       SetString(Properties(kOwn), kApoPathValue, TEXT("Software\\Custom\\Path"));
       m.AddRenderEndpoint(kOther);
     },
     Narrow(kOther), [](const std::string&, long) { return std::set<std::string>{Narrow(kOther), ""}; },
     With(false, [](Objects& o) { return Narrow(o.support->GetEndpointGuidFromAPOEndpoint(ApoPath(kOther))); })},
    {"IsVendorID",
     [](Machine& m) {
       m.AddRenderEndpoint(kOwn);
       m.AddRenderEndpoint(kOther);
       SetString(Properties(kOther), kHardwareIdValue, kVen14F1HardwareId);
     },
     "1",
     [](const std::string& function, long k) {
       // Without the list key, or its first subkey name, nothing is found.
       if ((function == "RegOpenKeyExW" || function == "RegEnumKeyExW") && k == 1) return std::set<std::string>{"0"};
       return std::set<std::string>{"1", "0"};
     },
     With(false,
          [](Objects& o) {
            bool first = o.support->IsVendorID(ApoPath(kOwn), TEXT("VEN_14F1"));
            // The answer given is the answer kept, whatever it was.
            model::ClearFaults();
            bool again = o.support->IsVendorID(ApoPath(kOwn), TEXT("VEN_14F1"));
            return first == again ? Number(first) : std::string("changed");
          })},
    {"FormFactorOfAHeadsetDevice",
     [](Machine& m) {
       m.SetEndpointProperty(m.AddRenderEndpoint(kOwn), kFormFactorKey, 5);
       DriverFlag(kOwn, kInternalMode, 1);
     },
     Number(kFF_Headphones),
     Either({Number(kFF_Headphones), Number(kFF_InternalSpeakers)}, kCoreAudioForDevice, Number(kFF_InternalSpeakers)),
     With(false, [](Objects& o) {
       return Number(o.support->GetEndpointFormFactor(RenderDeviceId(kOwn)));
     })},
    {"FormFactorOfASpeakerDevice",
     [](Machine& m) {
       m.SetEndpointProperty(m.AddRenderEndpoint(kOwn), kFormFactorKey, 1);
       DriverFlag(kOwn, kInternalMode, 0);
     },
     Number(kFF_ExternalSpeakers),
     Either({Number(kFF_ExternalSpeakers), Number(kFF_InternalSpeakers)}, kCoreAudioForDevice,
            Number(kFF_ExternalSpeakers)),
     With(false, [](Objects& o) {
       return Number(o.support->GetEndpointFormFactor(RenderDeviceId(kOwn)));
     })},
    {"FormFactorOfTheServicesEndpointByCodec",
     [](Machine& m) {
       m.AddRenderEndpoint(kOwn);
       m.AddRenderEndpoint(kOther);
       SetString(Properties(kOther), kHardwareIdValue, kVen14F1HardwareId);
       SetDword(kApoRoot, kSpeakerValue, 2);
     },
     Number(kFF_Headphones),
     [](const std::string&, long) { return std::set<std::string>{Number(kFF_Headphones), Number(kFF_NumFormFactors)}; },
     With(true, [](Objects& o) { return Number(o.service->GetEndpointFormFactor(ApoPath(kOwn))); })},
    {"FormFactorOfTheServicesEndpointByDriver",
     [](Machine& m) {
       m.AddRenderEndpoint(kOwn);
       DriverFlag(kOwn, kInternalMode, 1);
     },
     Number(kFF_InternalSpeakers),
     [](const std::string&, long) {
       return std::set<std::string>{Number(kFF_InternalSpeakers), Number(kFF_NumFormFactors)};
     },
     With(true, [](Objects& o) { return Number(o.service->GetEndpointFormFactor(ApoPath(kOwn))); })},
    {"FormFactorOfTheDefaultEndpoint",
     [](Machine& m) {
       m.SetDefaultEndpoint(eRender, eMultimedia, m.AddRenderEndpoint(kOwn));
       DriverFlag(kOwn, kInternalMode, 0);
     },
     Number(kFF_ExternalSpeakers),
     Either({Number(kFF_ExternalSpeakers), Number(kFF_NumFormFactors)}, kCoreAudioForDefault,
            Number(kFF_NumFormFactors)),
     With(true, [](Objects& o) { return Number(o.service->GetEndpointFormFactor()); })},
    {"IsDefaultEndpoint",
     [](Machine& m) { m.SetDefaultEndpoint(eRender, eConsole, m.AddRenderEndpoint(kOwn)); }, "1",
     Either({"1", "0"}, kCoreAudioForDefault, "0"),
     With(true, [](Objects& o) { return Number(o.service->IsDefaultEndpoint(kOwn)); })},
};

// Calls per function that one run of the operation makes.
std::map<std::string, long> Calls(const std::function<void()>& run) {
  std::map<std::string, long> before;
  for (const std::string& name : model::CalledFunctions()) before[name] = model::CallCount(name.c_str());
  run();
  std::map<std::string, long> made;
  for (const std::string& name : model::CalledFunctions()) {
    long count = model::CallCount(name.c_str()) - before[name];
    if (count > 0) made[name] = count;
  }
  return made;
}

// The sweep of both suites: each call that `calls` counts (but those not failed), failed once, on
// a fresh machine with COM. `fail_once` sets the machine up, fails the k-th call of `function`
// with ErrorFor(function) and checks what follows. Returns how many calls were failed.
int FailEachCallOnce(const std::map<std::string, long>& calls,
                     const std::function<void(Machine&, const std::string& function, long k)>& fail_once) {
  int faults = 0;
  for (const auto& [function, count] : calls) {
    if (kNotFailed.count(function)) continue;
    for (long k = 1; k <= count; ++k) {
      SCOPED_TRACE(function + " call " + std::to_string(k) + " of " + std::to_string(count));
      Machine machine;
      ComScope com;
      fail_once(machine, function, k);
      ++faults;
    }
  }
  return faults;
}

class QueryFaultTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(QueryFaultTest, EachCallFailedOnceGivesAnAllowedAnswerAndReleasesEverything) {
  const Scenario& s = GetParam();
  std::map<std::string, long> calls;
  {
    Machine machine;
    ComScope com;
    s.setup(machine);
    ASSERT_TRUE(machine.WaitForNotifications());
    auto run = s.prepare(machine);
    std::string answer;
    calls = Calls([&] { answer = run(); });
    ASSERT_EQ(s.clean_answer, answer) << "without faults";
  }
  ASSERT_FALSE(calls.empty());

  const int faults = FailEachCallOnce(calls, [&](Machine& machine, const std::string& function, long k) {
    s.setup(machine);
    ASSERT_TRUE(machine.WaitForNotifications());
    auto run = s.prepare(machine);
    const auto before = machine.Held();
    model::FailNth(function.c_str(), static_cast<int>(k), ErrorFor(function));
    std::string answer = run();
    model::ClearFaults();
    std::set<std::string> allowed = s.allowed(function, k);
    EXPECT_TRUE(allowed.count(answer)) << "answer " << answer;
    EXPECT_EQ(before, machine.Held());
  });
  EXPECT_GT(faults, 3);
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryFaultTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ---- SetupConfigFiles ----

class ProvisioningFaultTest : public ::testing::Test {};

struct Outcome {
  int written = 0;    // endpoints whose preset path value is the new path
  int kept = 0;       // endpoints whose old value stayed
  int other = 0;      // anything else: a value changed to something it must never be
  size_t set_ok = 0;  // "Set value, error code 0" texts
};

// `expected` is the path that provisioning writes. `around` runs SetupConfigFiles (it is handed
// the call), so that a test can count or fail what that call alone makes.
Outcome Provision(const String& expected, const std::function<void(const std::function<void()>&)>& around) {
  TraceRecorder trace;
  auto callback = std::make_shared<RecordingCallback>();
  Ostrel::AudioNotify service(callback, ApoPath(kOwn), false, false);
  service.ShutdownNotifications();
  around([&] { service.SetupConfigFiles(); });
  model::ClearFaults();
  Outcome outcome;
  for (const String& guid : {kOwn, kOther}) {
    String value;
    ReadStringValue(Properties(guid), kPresetPathValue, &value);
    if (value == expected)
      ++outcome.written;
    else if (value == kOldPath)
      ++outcome.kept;
    else
      ++outcome.other;
  }
  outcome.set_ok = trace.CountStartingWith(TEXT("Set value, error code 0"));
  return outcome;
}

std::function<void(const std::function<void()>&)> Failing(const std::string& function, long k, int32_t error) {
  return [=](const std::function<void()>& call) {
    model::FailNth(function.c_str(), static_cast<int>(k), error);
    call();
  };
}

void SetUpProvisioning(Machine& machine) {
  Provisionable(machine, kOwn);
  Provisionable(machine, kOther);
  // Every test of the file name runs: not 6.1, another stream effect, a 3.1 server.
  machine.SetOsVersion(10, 0);
  const String server = machine.CommonAppData() + TEXT("\\Zelvar Labs\\Server\\ZelvarApo.dll");
  machine.AddServerFile(server, true, 3, 1, 0, 0);
  SetClassesRootString(kApoServerKey + TEXT("\\InProcServer32"), String(), server);
  machine.AddFile(PresetFile(machine.CommonAppData(), TEXT("103C3059"), true));
}

TEST_F(ProvisioningFaultTest, EachCallFailedOnceWritesTheRightPathOrLeavesTheOldOne) {
  std::map<std::string, long> calls;
  {
    Machine machine;
    ComScope com;
    SetUpProvisioning(machine);
    // Asked for here, so that the test's own call is not counted below.
    const String expected = PresetFile(machine.CommonAppData(), TEXT("103C3059"), true);
    Outcome clean;
    clean = Provision(expected, [&](const std::function<void()>& call) { calls = Calls(call); });
    ASSERT_EQ(2, clean.written);
    ASSERT_EQ(2u, clean.set_ok);
  }
  const std::set<std::string> ends_everything = {"IMMDeviceEnumerator::EnumAudioEndpoints",
                                                 "IMMDeviceCollection::GetCount"};
  const std::set<std::string> skips_one = {"IMMDeviceCollection::Item", "IMMDevice::GetId"};

  const int faults = FailEachCallOnce(calls, [&](Machine& machine, const std::string& function, long k) {
    SetUpProvisioning(machine);
    const String expected = PresetFile(machine.CommonAppData(), TEXT("103C3059"), true);
    const auto before = machine.Held();
    Outcome outcome = Provision(expected, Failing(function, k, ErrorFor(function)));
    EXPECT_EQ(0, outcome.other) << "a value became something else";
    EXPECT_EQ(static_cast<size_t>(outcome.written), outcome.set_ok) << "a value changed without its write";
    EXPECT_EQ(2, outcome.written + outcome.kept);
    if (ends_everything.count(function)) {
      EXPECT_EQ(0, outcome.written);
    } else if (skips_one.count(function) || function == "RegSetValueExW") {
      EXPECT_EQ(1, outcome.written) << "only the endpoint concerned stays unchanged";
    }
    EXPECT_EQ(before, machine.Held());
  });
  EXPECT_GT(faults, 10);
}

TEST_F(ProvisioningFaultTest, NoEnumeratorEndsTheWholeOperation) {
  Machine machine;
  ComScope com;
  SetUpProvisioning(machine);
  const String expected = PresetFile(machine.CommonAppData(), TEXT("103C3059"), true);
  const auto before = machine.Held();
  Outcome outcome = Provision(expected, Failing("CoCreateInstance", 1, REGDB_E_CLASSNOTREG));
  EXPECT_EQ(2, outcome.kept);
  EXPECT_EQ(before, machine.Held());
}

TEST_F(ProvisioningFaultTest, AFailedWriteIsTracedWithItsCode) {
  Machine machine;
  ComScope com;
  SetUpProvisioning(machine);
  TraceRecorder trace;
  auto callback = std::make_shared<RecordingCallback>();
  Ostrel::AudioNotify service(callback, ApoPath(kOwn), false, false);
  service.ShutdownNotifications();
  model::FailAll("RegSetValueExW", ERROR_ACCESS_DENIED);
  service.SetupConfigFiles();
  model::ClearFaults();
  EXPECT_EQ(2u, trace.CountStartingWith(TEXT("Set value, error code 5")));
  String value;
  ASSERT_TRUE(ReadStringValue(Properties(kOwn), kPresetPathValue, &value));
  EXPECT_EQ(Narrow(kOldPath), Narrow(value));
}

}  // namespace
}  // namespace ostrel_tests

#endif  // !_WIN32
