// The three form-factor queries: by device id (the endpoint's property, then the driver's flags),
// of the service's own endpoint (the driver's flags, then the codec's headphone state), and of
// the default multimedia endpoint (the driver's flags alone).
#include <memory>
#include <optional>
#include <thread>

#include "tests/support.h"

#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kOwn = TEXT("{A1A1A1A1-0000-0000-0000-000000000001}");
const String kOther = TEXT("{B2B2B2B2-0000-0000-0000-000000000002}");
const String kCodecEndpoint = TEXT("{C3C3C3C3-0000-0000-0000-000000000003}");
const String kIdt = TEXT("HDAUDIO\\FUNC_01&VEN_111D&DEV_76E7&SUBSYS_10280494&REV_1001");
const String kIdtRoot = TEXT("Software\\IDT");

// One value under an endpoint's FxProperties, as raw bytes of a chosen type.
struct DriverValue {
  String name;
  DWORD type;
  std::vector<BYTE> data;
};

DriverValue Flag(const String& name, DWORD value) {
  return {name, REG_DWORD,
          {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
           static_cast<BYTE>(value >> 24)}};
}

void WriteDriverValues(const String& guid, const std::vector<DriverValue>& values) {
  for (const DriverValue& v : values)
    SetRaw(FxProperties(guid), v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
}

String SpeakerTrace(int code) { return TEXT("Read speaker type: ") + Ostrel::String(1, static_cast<Ostrel::Char>(TEXT('0') + code)); }

// Keys that the tests write outside the endpoint list, removed before and after each test so that
// a run under Windows starts from the same place as one on the model.
class CleanCodecKeys {
 public:
  CleanCodecKeys() { Clean(); }
  ~CleanCodecKeys() { Clean(); }

 private:
  static void Clean() {
    DeleteTree(kApoRoot);
    DeleteTree(kIdtRoot);
  }
};

// ---- AudioSupport::GetEndpointFormFactor(device_id) ----

struct DeviceCase {
  const char* name;
  std::optional<DWORD> property;  // PKEY_AudioEndpoint_FormFactor, absent when none
  bool driver_key;                // whether FxProperties exists
  std::vector<DriverValue> driver;
  FormFactor expected;
  int trace_code;  // the code of "Read speaker type: ", -1 when the driver key is not read
};

void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

const DeviceCase kDeviceCases[] = {
    {"HeadsetWinsOverInternalMode", 5, true, {Flag(kInternalMode, 1)}, kFF_Headphones, -1},
    {"HeadphonesWinOverInternalMode", 3, true, {Flag(kInternalMode, 1)}, kFF_Headphones, -1},
    {"HeadsetWithoutDriverKey", 5, false, {}, kFF_Headphones, -1},
    {"SpeakersWithInternalMode0", 1, true, {Flag(kInternalMode, 0)}, kFF_ExternalSpeakers, 1},
    {"SpeakersWithInternalMode1", 1, true, {Flag(kInternalMode, 1)}, kFF_InternalSpeakers, 0},
    {"SpeakersWithoutDriverValues", 1, true, {}, kFF_InternalSpeakers, 3},
    {"SpeakersWithoutDriverKey", 1, false, {}, kFF_InternalSpeakers, -1},
    {"LineLevelWithoutDriverValues", 2, true, {}, kFF_InternalSpeakers, 3},
    {"OtherNumberWithoutDriverValues", 4, true, {}, kFF_InternalSpeakers, 3},
    {"NoPropertyWithoutDriverValues", std::nullopt, true, {}, kFF_InternalSpeakers, 3},
    {"NoPropertyWithInternalMode0", std::nullopt, true, {Flag(kInternalMode, 0)}, kFF_ExternalSpeakers, 1},
    {"HeadphoneModeOverridesSpeakers", 1, true, {Flag(kHeadphoneMode, 1)}, kFF_Headphones, 2},
    {"RedirectAfterHeadphoneMode0", 1, true, {Flag(kHeadphoneMode, 0), Flag(kRedirectHeadphone, 1)}, kFF_Headphones, 2},
    {"BothHeadphoneFlags0WithoutInternalMode", 1, true, {Flag(kHeadphoneMode, 0), Flag(kRedirectHeadphone, 0)},
     kFF_InternalSpeakers, 3},
    {"HeadphoneFlagWinsOverInternalMode", 1, true, {Flag(kHeadphoneMode, 1), Flag(kInternalMode, 1)}, kFF_Headphones, 2},
    {"InternalModeAfterHeadphoneFlags0", 2, true,
     {Flag(kHeadphoneMode, 0), Flag(kRedirectHeadphone, 0), Flag(kInternalMode, 1)}, kFF_InternalSpeakers, 0},
    {"InternalModeOfAnotherNumber", 1, true, {Flag(kInternalMode, 7)}, kFF_ExternalSpeakers, 1},
    {"OverlongHeadphoneModeCountsAsAbsent", 1, true,
     {{kHeadphoneMode, REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}}, Flag(kInternalMode, 0)}, kFF_ExternalSpeakers, 1},
    {"OverlongInternalModeCountsAsAbsent", 1, true, {{kInternalMode, REG_BINARY, {0, 0, 0, 0, 0}}}, kFF_InternalSpeakers,
     3},
    {"ShortValueOfAnotherTypeIsReadAsANumber", 1, true, {{kHeadphoneMode, REG_BINARY, {1}}}, kFF_Headphones, 2},
};

class DeviceFormFactorTest : public ::testing::TestWithParam<DeviceCase> {
 protected:
  Machine machine;
  ComScope com;
};

TEST_P(DeviceFormFactorTest, PropertyThenDriverFlags) {
  const DeviceCase& c = GetParam();
  String id = machine.AddRenderEndpoint(kOwn);
  if (c.property) machine.SetEndpointProperty(id, kFormFactorKey, *c.property);
  if (c.driver_key)
    WriteDriverValues(kOwn, c.driver);
  else
    DeleteTree(FxProperties(kOwn));
  ASSERT_TRUE(machine.WaitForNotifications());
  const auto before = machine.Held();
  TraceRecorder trace;

  Ostrel::AudioSupport support;
  EXPECT_EQ(c.expected, support.GetEndpointFormFactor(id));

  if (c.trace_code < 0)
    EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Read speaker type: "))) << "the driver key is not read";
  else
    EXPECT_EQ(std::vector<String>{SpeakerTrace(c.trace_code)}, trace.Texts());
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceFormFactorTest, ::testing::ValuesIn(kDeviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Only a number (VT_UI4) is a form factor, and an absent property reads as 0; a property of any
// other type (a blob, a text) is one that cannot be read, so the driver's flags decide, or
// nothing does.
struct TypedPropertyCase {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
  std::vector<DriverValue> driver;
  FormFactor expected;
};

void PrintTo(const TypedPropertyCase& c, std::ostream* out) { *out << c.name; }

const TypedPropertyCase kTypedPropertyCases[] = {
    // A blob's size is no form factor: 3 and 5 would read as headphones.
    {"ThreeByteBlob", REG_BINARY, {1, 0, 0}, {}, kFF_NumFormFactors},
    {"FiveByteBlob", REG_BINARY, {5, 0, 0, 0, 0}, {}, kFF_NumFormFactors},
    {"FourByteBlobWithInternalMode0", REG_BINARY, {3, 0, 0, 0}, {Flag(kInternalMode, 0)}, kFF_ExternalSpeakers},
    // A text is no form factor either, whatever it spells.
    {"Text", REG_SZ, {'3', 0, 0, 0}, {}, kFF_NumFormFactors},
    {"TextWithHeadphoneMode1", REG_SZ, {'1', 0, 0, 0}, {Flag(kHeadphoneMode, 1)}, kFF_Headphones},
};

class TypedPropertyTest : public ::testing::TestWithParam<TypedPropertyCase> {
 protected:
  Machine machine;
  ComScope com;
};

TEST_P(TypedPropertyTest, OnlyANumberIsAFormFactor) {
  const TypedPropertyCase& c = GetParam();
  const String id = machine.AddRenderEndpoint(kOwn);
  SetRaw(Properties(kOwn), kFormFactorValue, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
  WriteDriverValues(kOwn, c.driver);
  Ostrel::AudioSupport support;
  EXPECT_EQ(c.expected, support.GetEndpointFormFactor(id));
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedPropertyTest, ::testing::ValuesIn(kTypedPropertyCases),
                         [](const auto& info) { return std::string(info.param.name); });

class FormFactorTest : public ::testing::Test {
 protected:
  Machine machine;
  CleanCodecKeys clean;
  ComScope com;
};

TEST_F(FormFactorTest, AnIdWithoutADeviceStillHasItsDriverKeyRead) {
  // The endpoint itself reports headphones; that property is not what decides below.
  String id = machine.AddRenderEndpoint(kOwn);
  machine.SetEndpointProperty(id, kFormFactorKey, 3);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 0)});
  Ostrel::AudioSupport support;
  // No device answers to these ids; the part after the last "." names the driver key.
  EXPECT_EQ(kFF_ExternalSpeakers, support.GetEndpointFormFactor(TEXT("not a device.") + kOwn));
  EXPECT_EQ(kFF_ExternalSpeakers, support.GetEndpointFormFactor(TEXT("a.b.c.") + kOwn));
  // Without a driver key nothing decides.
  EXPECT_EQ(kFF_NumFormFactors, support.GetEndpointFormFactor(RenderDeviceId(kOther)));
  EXPECT_EQ(kFF_NumFormFactors, support.GetEndpointFormFactor(TEXT("not a device.") + kOther));
}

TEST_F(FormFactorTest, ARemovedEndpointIsUndecided) {
  String id = machine.AddRenderEndpoint(kOwn);
  machine.SetEndpointProperty(id, kFormFactorKey, 1);
  machine.RemoveEndpoint(id);
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioSupport support;
  EXPECT_EQ(kFF_NumFormFactors, support.GetEndpointFormFactor(id));
}

TEST_F(FormFactorTest, WithoutComOnTheThreadTheDriverFlagsDecide) {
  String id = machine.AddRenderEndpoint(kOwn);
  machine.SetEndpointProperty(id, kFormFactorKey, 5);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  String other = machine.AddRenderEndpoint(kOther);
  machine.SetEndpointProperty(other, kFormFactorKey, 5);
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioSupport support;
  FormFactor with_flags = kFF_Headphones, without_flags = kFF_Headphones;
  std::thread([&] {
    with_flags = support.GetEndpointFormFactor(id);
    without_flags = support.GetEndpointFormFactor(other);
  }).join();
  EXPECT_EQ(kFF_InternalSpeakers, with_flags);
  EXPECT_EQ(kFF_NumFormFactors, without_flags);
  // The same object answers from the property where COM is there.
  EXPECT_EQ(kFF_Headphones, support.GetEndpointFormFactor(id));
}

TEST_F(FormFactorTest, DeviceQueryWorksAfterDispose) {
  String id = machine.AddRenderEndpoint(kOwn);
  machine.SetEndpointProperty(id, kFormFactorKey, 1);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 0)});
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioSupport support;
  support.Dispose();
  EXPECT_EQ(kFF_ExternalSpeakers, support.GetEndpointFormFactor(id));
}

// ---- AudioNotify::GetEndpointFormFactor(apo_reg_path) ----

void Codec(Machine& machine, const String& hardware_id, DWORD type = REG_SZ) {
  machine.AddRenderEndpoint(kCodecEndpoint);
  SetString(Properties(kCodecEndpoint), kHardwareIdValue + (hardware_id == kIdt ? TEXT("1") : TEXT("0")), hardware_id,
            type);
}

struct ServiceCase {
  const char* name;
  bool driver_key;
  std::vector<DriverValue> driver;
  std::function<void(Machine&)> codec_state;  // codecs, the APO root value, the IDT state
  FormFactor expected;
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

void Ven14F1Codec(Machine& m) { Codec(m, kVen14F1HardwareId); }
void Idt(Machine& m) { Codec(m, kIdt); }
void RootValue(DWORD value) { SetDword(kApoRoot, kSpeakerValue, value); }
void HpValue(DWORD value) { SetDword(kIdtState, TEXT("HP"), value); }

const ServiceCase kServiceCases[] = {
    {"DriverInternalMode1WinsOverCodec", true, {Flag(kInternalMode, 1)},
     [](Machine& m) { Ven14F1Codec(m), RootValue(2); }, kFF_InternalSpeakers},
    {"DriverInternalMode0WinsOverCodec", true, {Flag(kInternalMode, 0)},
     [](Machine& m) { Ven14F1Codec(m), RootValue(2); }, kFF_ExternalSpeakers},
    {"DriverHeadphoneMode", true, {Flag(kHeadphoneMode, 1)}, [](Machine&) {}, kFF_Headphones},
    {"Ven14F1RootValue2", true, {}, [](Machine& m) { Ven14F1Codec(m), RootValue(2); }, kFF_Headphones},
    {"Ven14F1RootValue1", true, {}, [](Machine& m) { Ven14F1Codec(m), RootValue(1); }, kFF_NumFormFactors},
    {"Ven14F1RootValue3", true, {}, [](Machine& m) { Ven14F1Codec(m), RootValue(3); }, kFF_NumFormFactors},
    {"Ven14F1RootValueAsString", true, {},
     [](Machine& m) { Ven14F1Codec(m), SetString(kApoRoot, kSpeakerValue, TEXT("2")); }, kFF_NumFormFactors},
    {"Ven14F1RootValueAsBinary", true, {},
     [](Machine& m) {
       const BYTE two[] = {2, 0, 0, 0};
       Ven14F1Codec(m), SetRaw(kApoRoot, kSpeakerValue, REG_BINARY, two, sizeof(two));
     },
     kFF_NumFormFactors},
    {"Ven14F1WithoutRootValue", true, {},
     [](Machine& m) { Ven14F1Codec(m), SetDword(kApoRoot, TEXT("other"), 2); }, kFF_NumFormFactors},
    {"Ven14F1WithoutRootKey", true, {}, [](Machine& m) { Ven14F1Codec(m); }, kFF_NumFormFactors},
    {"Ven14F1ValueInOwnSettingsKeyOnly", true, {},
     [](Machine& m) { Ven14F1Codec(m), SetDword(ApoPath(kOwn), kSpeakerValue, 2); }, kFF_NumFormFactors},
    {"BothCodecsOnlyTheRootIsRead", true, {},
     [](Machine& m) { Ven14F1Codec(m), Idt(m), RootValue(1), HpValue(1); }, kFF_NumFormFactors},
    {"BothCodecsRootValue2", true, {},
     [](Machine& m) { Ven14F1Codec(m), Idt(m), RootValue(2), HpValue(0); }, kFF_Headphones},
    {"IdtHp1", true, {}, [](Machine& m) { Idt(m), HpValue(1); }, kFF_Headphones},
    {"IdtHp5", true, {}, [](Machine& m) { Idt(m), HpValue(5); }, kFF_Headphones},
    {"IdtHp0", true, {}, [](Machine& m) { Idt(m), HpValue(0); }, kFF_NumFormFactors},
    {"IdtHpAsString", true, {},
     [](Machine& m) { Idt(m), SetString(kIdtState, TEXT("HP"), TEXT("1")); }, kFF_NumFormFactors},
    {"IdtWithoutStateKey", true, {}, [](Machine& m) { Idt(m), RootValue(2); }, kFF_NumFormFactors},
    {"NoCodec", true, {}, [](Machine&) { RootValue(2), HpValue(1); }, kFF_NumFormFactors},
    {"Ven14F1OnlyInAnExpandableString", true, {},
     [](Machine& m) { Codec(m, kVen14F1HardwareId, REG_EXPAND_SZ), RootValue(2); }, kFF_NumFormFactors},
    {"NoDriverKeyThenCodec", false, {}, [](Machine& m) { Ven14F1Codec(m), RootValue(2); }, kFF_Headphones},
    {"UndecidedDriverThenCodec", true, {Flag(kHeadphoneMode, 0), Flag(kRedirectHeadphone, 0)},
     [](Machine& m) { Idt(m), HpValue(1); }, kFF_Headphones},
};

class ServiceFixture : public ::testing::Test {
 protected:
  // The service's own endpoint, named by its APO settings path; its watchers stopped, so that
  // only the query speaks to the trace.
  std::unique_ptr<Ostrel::AudioNotify> MakeService(const String& registry_path) {
    auto service = std::make_unique<Ostrel::AudioNotify>(callback, registry_path, false, false);
    service->ShutdownNotifications();
    return service;
  }

  Machine machine;
  CleanCodecKeys clean;
  ComScope com;
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
};

class ServiceFormFactorTest : public ServiceFixture, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceFormFactorTest, DriverFlagsThenCodecState) {
  const ServiceCase& c = GetParam();
  machine.AddRenderEndpoint(kOwn);
  if (c.driver_key)
    WriteDriverValues(kOwn, c.driver);
  else
    DeleteTree(FxProperties(kOwn));
  c.codec_state(machine);
  auto service = MakeService(ApoPath(kOwn));
  const auto before = machine.Held();
  TraceRecorder trace;

  EXPECT_EQ(c.expected, service->GetEndpointFormFactor(ApoPath(kOwn)));
  EXPECT_EQ(c.driver_key ? 1u : 0u, trace.CountStartingWith(TEXT("Read speaker type: ")));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceFormFactorTest, ::testing::ValuesIn(kServiceCases),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

using ServiceFormFactorBehaviourTest = ServiceFixture;

TEST_F(ServiceFormFactorBehaviourTest, TheServicesOwnEndpointDecidesWhateverThePath) {
  machine.AddRenderEndpoint(kOwn);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  machine.AddRenderEndpoint(kOther);
  WriteDriverValues(kOther, {Flag(kHeadphoneMode, 1)});
  auto service = MakeService(ApoPath(kOwn));
  EXPECT_EQ(kFF_InternalSpeakers, service->GetEndpointFormFactor(ApoPath(kOther)));
  EXPECT_EQ(kFF_InternalSpeakers, service->GetEndpointFormFactor(ApoPath(kOwn)));
  EXPECT_EQ(kFF_InternalSpeakers, service->GetEndpointFormFactor(TEXT("Software\\Elsewhere")));
}

TEST_F(ServiceFormFactorBehaviourTest, TwoPathsGiveTheSameAnswer) {
  machine.AddRenderEndpoint(kOwn);
  Ven14F1Codec(machine);
  RootValue(2);
  auto service = MakeService(ApoPath(kOwn));
  EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(ApoPath(kOwn)));
  EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(TEXT("Software\\Elsewhere")));
}

TEST_F(ServiceFormFactorBehaviourTest, VendorAnswersAreCachedButTheCodecStateIsReadEachTime) {
  machine.AddRenderEndpoint(kOwn);
  Ven14F1Codec(machine);
  RootValue(2);
  auto service = MakeService(ApoPath(kOwn));
  EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(ApoPath(kOwn)));
  DeleteTree(Properties(kCodecEndpoint));  // the codec is gone, but its answer stays for this path
  EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(ApoPath(kOwn)));
  RootValue(1);
  EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor(ApoPath(kOwn)));
  RootValue(2);
  EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor(TEXT("Software\\Fresh"))) << "a new path scans afresh";
}

TEST_F(ServiceFormFactorBehaviourTest, AfterTheReleaseAnswersUndecidedAndReadsNothing) {
  machine.AddRenderEndpoint(kOwn);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  Ven14F1Codec(machine);
  RootValue(2);
  auto service = MakeService(ApoPath(kOwn));
  EXPECT_EQ(kFF_InternalSpeakers, service->GetEndpointFormFactor(ApoPath(kOwn)));
  service->Dispose();
  TraceRecorder trace;
#ifndef _WIN32
  const long opens = model::CallCount("RegOpenKeyExW");
  const long queries = model::CallCount("RegQueryValueExW");
#endif
  EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor(ApoPath(kOwn)));
  EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor(String()));
#ifndef _WIN32
  EXPECT_EQ(opens, model::CallCount("RegOpenKeyExW"));
  EXPECT_EQ(queries, model::CallCount("RegQueryValueExW"));
#endif
  EXPECT_TRUE(trace.Texts().empty());
}

// ---- AudioNotify::GetEndpointFormFactor() ----

struct DefaultCase {
  const char* name;
  bool driver_key;
  std::vector<DriverValue> driver;
  std::optional<DWORD> property;
  FormFactor expected;
};

void PrintTo(const DefaultCase& c, std::ostream* out) { *out << c.name; }

const DefaultCase kDefaultCases[] = {
    {"InternalMode1", true, {Flag(kInternalMode, 1)}, std::nullopt, kFF_InternalSpeakers},
    {"InternalMode0", true, {Flag(kInternalMode, 0)}, std::nullopt, kFF_ExternalSpeakers},
    {"HeadphoneMode", true, {Flag(kHeadphoneMode, 1), Flag(kInternalMode, 1)}, std::nullopt, kFF_Headphones},
    {"RedirectHeadphone", true, {Flag(kRedirectHeadphone, 1)}, std::nullopt, kFF_Headphones},
    {"NoDriverValues", true, {}, std::nullopt, kFF_NumFormFactors},
    {"HeadphoneFlags0", true, {Flag(kHeadphoneMode, 0), Flag(kRedirectHeadphone, 0)}, std::nullopt,
     kFF_NumFormFactors},
    {"NoDriverKey", false, {}, std::nullopt, kFF_NumFormFactors},
    {"PropertyIsNotConsulted", true, {}, 5, kFF_NumFormFactors},
};

class DefaultFixture : public ::testing::Test {
 protected:
  Machine machine;
  ComScope com;
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
};

class DefaultFormFactorTest : public DefaultFixture, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultFormFactorTest, DriverFlagsOfTheDefaultMultimediaEndpoint) {
  const DefaultCase& c = GetParam();
  String id = machine.AddRenderEndpoint(kOwn);
  if (c.property) machine.SetEndpointProperty(id, kFormFactorKey, *c.property);
  if (c.driver_key)
    WriteDriverValues(kOwn, c.driver);
  else
    DeleteTree(FxProperties(kOwn));
  machine.SetDefaultEndpoint(eRender, eMultimedia, id);
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioNotify service(callback, ApoPath(kOther), false, false);
  service.ShutdownNotifications();
  const auto before = machine.Held();
  EXPECT_EQ(c.expected, service.GetEndpointFormFactor());
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultFormFactorTest, ::testing::ValuesIn(kDefaultCases),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.name); });

using DefaultFormFactorBehaviourTest = DefaultFixture;

TEST_F(DefaultFormFactorBehaviourTest, OnlyTheMultimediaRoleCounts) {
  String console = machine.AddRenderEndpoint(kOwn);
  WriteDriverValues(kOwn, {Flag(kHeadphoneMode, 1)});
  String multimedia = machine.AddRenderEndpoint(kOther);
  WriteDriverValues(kOther, {Flag(kInternalMode, 0)});
  String communications = machine.AddRenderEndpoint(kCodecEndpoint);
  WriteDriverValues(kCodecEndpoint, {Flag(kInternalMode, 1)});
  machine.SetDefaultEndpoint(eRender, eConsole, console);
  machine.SetDefaultEndpoint(eRender, eCommunications, communications);
  Ostrel::AudioNotify service(callback, ApoPath(kOwn), false, false);

  EXPECT_EQ(kFF_NumFormFactors, service.GetEndpointFormFactor()) << "no multimedia default yet";
  machine.SetDefaultEndpoint(eRender, eMultimedia, multimedia);
  EXPECT_EQ(kFF_ExternalSpeakers, service.GetEndpointFormFactor());
  machine.SetDefaultEndpoint(eRender, eMultimedia, console);
  EXPECT_EQ(kFF_Headphones, service.GetEndpointFormFactor()) << "asked afresh at each call";
  ASSERT_TRUE(machine.WaitForNotifications());
}

TEST_F(DefaultFormFactorBehaviourTest, NoRenderEndpointIsUndecided) {
  String capture = machine.AddCaptureEndpoint(kOwn);
  machine.SetDefaultEndpoint(eCapture, eMultimedia, capture);
  machine.SetDefaultEndpoint(eCapture, eConsole, capture);
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioNotify service(callback, ApoPath(kOther), false, false);
  EXPECT_EQ(kFF_NumFormFactors, service.GetEndpointFormFactor());
}

TEST_F(DefaultFormFactorBehaviourTest, WithoutComOnTheThreadIsUndecided) {
  String id = machine.AddRenderEndpoint(kOwn);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  machine.SetDefaultEndpoint(eRender, eMultimedia, id);
  ASSERT_TRUE(machine.WaitForNotifications());
  Ostrel::AudioNotify service(callback, ApoPath(kOther), false, false);
  FormFactor answer = kFF_InternalSpeakers;
  std::thread([&] { answer = service.GetEndpointFormFactor(); }).join();
  EXPECT_EQ(kFF_NumFormFactors, answer);
  EXPECT_EQ(kFF_InternalSpeakers, service.GetEndpointFormFactor());
}

// ---- Bad text from the host ----

std::vector<String> BadIds() {
  const String prefix = TEXT("{0.0.0.00000000}.");
  return {String(),
          TEXT("no brace or dot"),
          TEXT("{"),
          TEXT("."),
          TEXT("}"),
          TEXT(".{"),
          prefix,
          prefix + TEXT("{"),
          prefix + TEXT("{A1A1A1A1"),
          String(65536, TEXT('A')),
          String(65536, TEXT('{')),
          String(65536, TEXT('.')),
          prefix + String(65536 - prefix.size(), TEXT('A')),
          prefix + TEXT("{") + String(65536, TEXT('F')) + TEXT("}")};
}

TEST_F(FormFactorTest, BadDeviceIdsAreUndecidedAndReleaseEverything) {
  String id = machine.AddRenderEndpoint(kOwn);
  machine.SetEndpointProperty(id, kFormFactorKey, 5);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  ASSERT_TRUE(machine.WaitForNotifications());
  const auto before = machine.Held();
  Ostrel::AudioSupport support;
  for (const String& bad : BadIds())
    EXPECT_EQ(kFF_NumFormFactors, support.GetEndpointFormFactor(bad)) << bad.size() << " characters";
  EXPECT_EQ(kFF_Headphones, support.GetEndpointFormFactor(id)) << "the good id still answers";
  EXPECT_EQ(before, machine.Held());
}

TEST_F(ServiceFormFactorBehaviourTest, BadPathsAreCacheKeysLikeAnyOther) {
  machine.AddRenderEndpoint(kOwn);
  Ven14F1Codec(machine);
  RootValue(2);
  auto service = MakeService(ApoPath(kOwn));
  const auto before = machine.Held();
  for (const String& bad : BadIds())
    EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(bad)) << bad.size() << " characters";
  EXPECT_EQ(before, machine.Held());
}

TEST_F(ServiceFormFactorBehaviourTest, ABadServicePathNamesNoDriverKey) {
  machine.AddRenderEndpoint(kOwn);
  WriteDriverValues(kOwn, {Flag(kInternalMode, 1)});
  for (const String& bad : BadIds()) {
    auto service = MakeService(bad);
    EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor(bad)) << bad.size() << " characters";
    EXPECT_EQ(kFF_NumFormFactors, service->GetEndpointFormFactor()) << bad.size() << " characters";
  }
}

}  // namespace
}  // namespace ostrel_tests
