// AudioSupport: which endpoint an APO settings path stands for, and whether a codec vendor id is
// present, with the answers cached per (path, vendor id).
#include <atomic>
#include <thread>

#include "tests/support.h"

#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kFirst = TEXT("{11111111-1111-1111-1111-111111111111}");
const String kSecond = TEXT("{22222222-2222-2222-2222-222222222222}");
const String kThird = TEXT("{33333333-3333-3333-3333-333333333333}");

class AudioSupportTest : public ::testing::Test {
 protected:
  // An endpoint the audio service knows, with an explicit APO settings path or none.
  void AddEndpoint(const String& guid, const String* apo_path = nullptr) {
    machine.AddRenderEndpoint(guid);
    if (apo_path) SetString(Properties(guid), kApoPathValue, *apo_path);
  }
  void AddCodec(const String& guid, const String& hardware_id, DWORD type = REG_SZ) {
    SetString(Properties(guid), kHardwareIdValue, hardware_id, type);
  }

  Machine machine;
};

// ---- GetEndpointGuidFromAPOEndpoint ----

struct PathCase {
  const char* what;
  String path;
  String expected;
};

TEST_F(AudioSupportTest, FindsTheEndpointByItsSettingsPathOrTheDefaultOne) {
  const String custom = TEXT("Software\\Custom\\Settings");
  AddEndpoint(kFirst, &custom);  // its own path replaces the default one
  AddEndpoint(kSecond);          // the default: "Software\Zelvar Labs\APO\" + GUID
  const String lower_second = TEXT("software\\zelvar labs\\apo\\{22222222-2222-2222-2222-222222222222}");
  const PathCase cases[] = {
      {"default path", ApoPath(kSecond), kSecond},
      {"default path, lower case", lower_second, kSecond},
      {"default path, upper case", TEXT("SOFTWARE\\ZELVAR LABS\\APO\\{22222222-2222-2222-2222-222222222222}"), kSecond},
      {"own path", custom, kFirst},
      {"own path, other case", TEXT("SOFTWARE\\custom\\SETTINGS"), kFirst},
      {"default path of an endpoint that has its own", ApoPath(kFirst), String()},
      {"prefix of a path", TEXT("Software\\Custom"), String()},
      {"path with a trailing separator", custom + TEXT("\\"), String()},
      {"path of no endpoint", ApoPath(kThird), String()},
      {"the APO root alone", kApoRoot, String()},
      {"empty text", String(), String()},
  };
  Ostrel::AudioSupport support;
  for (const PathCase& c : cases)
    EXPECT_EQ(Narrow(c.expected), Narrow(support.GetEndpointGuidFromAPOEndpoint(c.path))) << c.what;
}

// Letter case is folded as the registry folds it, outside ASCII too.
TEST_F(AudioSupportTest, PathsDifferingOnlyInCaseOutsideAsciiMatch) {
  const String path = TEXT("Software\\Zelvar Labs\\APO\\Lautsprecher Gr\u00e4f \u0434\u0438\u043d\u0430\u043c\u0438\u043a");
  AddEndpoint(kFirst, &path);
  Ostrel::AudioSupport support;
  EXPECT_EQ(Narrow(kFirst), Narrow(support.GetEndpointGuidFromAPOEndpoint(
                                TEXT("SOFTWARE\\ZELVAR LABS\\APO\\LAUTSPRECHER GR\u00c4F \u0414\u0418\u041d\u0410\u041c\u0418\u041a"))));
}

// Two paths that the registry keeps apart are two paths, also where a comparison by a language's
// rules would take them for one (it passes over a soft hyphen).
TEST_F(AudioSupportTest, PathsThatALanguageWouldTakeForOneStayApart) {
  const String hyphenated = TEXT("Soft\u00ADware\\Zelvar Labs\\APO\\") + kSecond;
  AddEndpoint(kFirst, &hyphenated);
  AddEndpoint(kSecond);  // its default path, the same but for the soft hyphen
  Ostrel::AudioSupport support;
  EXPECT_EQ(Narrow(kSecond), Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kSecond))));
  EXPECT_EQ(Narrow(kFirst), Narrow(support.GetEndpointGuidFromAPOEndpoint(hyphenated)));
}

TEST_F(AudioSupportTest, OfTwoEndpointsWithOnePathTheFirstInRegistryOrderWins) {
  const String shared = TEXT("Software\\Shared\\Settings");
  // Made in the opposite order, so that creation order cannot be what decides.
  AddEndpoint(kThird, &shared);
  AddEndpoint(kSecond, &shared);
  Ostrel::AudioSupport support;
  EXPECT_EQ(Narrow(kSecond), Narrow(support.GetEndpointGuidFromAPOEndpoint(shared)));
}

TEST_F(AudioSupportTest, AnEndpointWithoutPropertiesIsPassedOver) {
  const String shared = TEXT("Software\\Shared\\Settings");
  AddEndpoint(kFirst, &shared);
  DeleteTree(Properties(kFirst));
  AddEndpoint(kSecond, &shared);
  Ostrel::AudioSupport support;
  EXPECT_EQ(Narrow(kSecond), Narrow(support.GetEndpointGuidFromAPOEndpoint(shared)));
  // Without its Properties the endpoint has no path, not even the default one.
  EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kFirst))));
}

TEST_F(AudioSupportTest, NoEndpointsGiveEmptyText) {
  Ostrel::AudioSupport support;
  EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kFirst))));
  EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(String())));
}

TEST_F(AudioSupportTest, ASettingsPathNotEndingInANullIsReadWithinItsSize) {
  const String path = TEXT("Software\\Custom\\Settings");
  machine.AddRenderEndpoint(kFirst);
  // The bytes of the text without its null, and once more with a stray odd byte.
  SetRaw(Properties(kFirst), kApoPathValue, REG_SZ, path.data(), static_cast<DWORD>(path.size() * sizeof(WCHAR)));
  machine.AddRenderEndpoint(kSecond);
  const String other = TEXT("Software\\Other\\Settings");
  std::vector<BYTE> odd(reinterpret_cast<const BYTE*>(other.data()),
                        reinterpret_cast<const BYTE*>(other.data() + other.size()));
  odd.push_back('x');
  SetRaw(Properties(kSecond), kApoPathValue, REG_SZ, odd.data(), static_cast<DWORD>(odd.size()));

  Ostrel::AudioSupport support;
  EXPECT_EQ(Narrow(kFirst), Narrow(support.GetEndpointGuidFromAPOEndpoint(path)));
  EXPECT_EQ(Narrow(kSecond), Narrow(support.GetEndpointGuidFromAPOEndpoint(other)));
}

// ---- IsVendorID ----

struct VendorCase {
  const char* name;
  std::function<void(Machine&)> setup;
  String vendor_id;
  bool expected;
};

void PrintTo(const VendorCase& c, std::ostream* out) { *out << c.name; }

void Codec(Machine& machine, const String& guid, const String& text, DWORD type = REG_SZ) {
  machine.AddRenderEndpoint(guid);
  SetString(Properties(guid), kHardwareIdValue, text, type);
}

void RawCodec(Machine& machine, const String& guid, const void* data, size_t bytes, DWORD type = REG_SZ) {
  machine.AddRenderEndpoint(guid);
  SetRaw(Properties(guid), kHardwareIdValue, type, data, static_cast<DWORD>(bytes));
}

const String kVen14F1 = TEXT("VEN_14F1");
const String kBareVen14F1Id = TEXT("HDAUDIO\\FUNC_01&VEN_14F1");
const WCHAR kMultiString[] = TEXT("HDAUDIO\\FUNC_01&VEN_14F1\0second\0");

const VendorCase kVendorCases[] = {
    {"NoEndpoints", [](Machine&) {}, kVen14F1, false},
    {"HardwareIdOfOneEndpoint", [](Machine& m) { Codec(m, kFirst, kVen14F1HardwareId); }, kVen14F1, true},
    {"OnTheSecondOfTwoEndpoints",
     [](Machine& m) {
       Codec(m, kFirst, TEXT("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0269"));
       Codec(m, kSecond, kVen14F1HardwareId);
     },
     kVen14F1, true},
    {"DataInLowerCase", [](Machine& m) { Codec(m, kFirst, TEXT("hdaudio\\func_01&ven_14f1&dev_50f4")); }, kVen14F1, true},
    {"IdInLowerCase", [](Machine& m) { Codec(m, kFirst, kVen14F1HardwareId); }, TEXT("ven_14f1"), true},
    {"OtherVendorOnly", [](Machine& m) { Codec(m, kFirst, TEXT("HDAUDIO\\FUNC_01&VEN_111D&DEV_76E7")); }, kVen14F1, false},
    {"OnlyInAnExpandableString", [](Machine& m) { Codec(m, kFirst, kVen14F1HardwareId, REG_EXPAND_SZ); }, kVen14F1, false},
    {"OnlyInAMultiString", [](Machine& m) { RawCodec(m, kFirst, kMultiString, sizeof(kMultiString), REG_MULTI_SZ); },
     kVen14F1, false},
    {"OnlyInAValueName",
     [](Machine& m) {
       m.AddRenderEndpoint(kFirst);
       SetString(Properties(kFirst), kVen14F1, TEXT("nothing here"));
     },
     kVen14F1, false},
    {"OnlyUnderFxProperties",
     [](Machine& m) {
       m.AddRenderEndpoint(kFirst);
       SetString(FxProperties(kFirst), kHardwareIdValue, kVen14F1HardwareId);
     },
     kVen14F1, false},
    {"OnlyOnACaptureEndpoint",
     [](Machine& m) {
       m.AddCaptureEndpoint(kFirst);
       SetString(CaptureProperties(kFirst), kHardwareIdValue, kVen14F1HardwareId);
     },
     kVen14F1, false},
    {"OnADisabledEndpoint",
     [](Machine& m) {
       m.AddRenderEndpoint(kFirst, DEVICE_STATE_DISABLED);
       SetString(Properties(kFirst), kHardwareIdValue, kVen14F1HardwareId);
     },
     kVen14F1, true},
    {"FarIntoALongValue", [](Machine& m) { Codec(m, kFirst, String(3000, TEXT('x')) + kVen14F1HardwareId); }, kVen14F1,
     true},
    {"AtTheEndOfDataWithoutANull",
     [](Machine& m) { RawCodec(m, kFirst, kBareVen14F1Id.data(), kBareVen14F1Id.size() * sizeof(WCHAR)); }, kVen14F1,
     true},
    {"CutByAnOddByteCount",
     [](Machine& m) {
       // The last character is one byte short, so it is not part of the text.
       RawCodec(m, kFirst, kBareVen14F1Id.data(), kBareVen14F1Id.size() * sizeof(WCHAR) - 1);
     },
     kVen14F1, false},
    {"EmptyIdAndOneStringValue",
     [](Machine& m) {
       m.AddRenderEndpoint(kFirst);
       SetString(Properties(kFirst), kHardwareIdValue, TEXT("anything"));
     },
     String(), true},
    {"EmptyIdAndOnlyADwordValue",
     [](Machine& m) {
       m.AddRenderEndpoint(kFirst);
       SetDword(Properties(kFirst), kHardwareIdValue, 1);
     },
     String(), false},
};

class VendorIdCaseTest : public ::testing::TestWithParam<VendorCase> {
 protected:
  Machine machine;
};

TEST_P(VendorIdCaseTest, AnswersFromThePlainStringPropertiesOfEveryRenderEndpoint) {
  GetParam().setup(machine);
  const auto before = machine.Held();
  Ostrel::AudioSupport support;
  EXPECT_EQ(GetParam().expected, support.IsVendorID(ApoPath(kFirst), GetParam().vendor_id));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorIdCaseTest, ::testing::ValuesIn(kVendorCases),
                         [](const ::testing::TestParamInfo<VendorCase>& info) { return std::string(info.param.name); });

TEST_F(AudioSupportTest, AnAnswerStaysForItsPairWhateverTheRegistrySaysLater) {
  Ostrel::AudioSupport support;
  const String path = ApoPath(kFirst);
  machine.AddRenderEndpoint(kFirst);
  EXPECT_FALSE(support.IsVendorID(path, kVen14F1));
  AddCodec(kFirst, kVen14F1HardwareId);
  EXPECT_FALSE(support.IsVendorID(path, kVen14F1)) << "a false answer is kept";
  EXPECT_TRUE(support.IsVendorID(path, TEXT("VEN_14F1&DEV"))) << "a new vendor id is a new scan";

  DeleteValue(Properties(kFirst), kHardwareIdValue);
  EXPECT_TRUE(support.IsVendorID(path, TEXT("VEN_14F1&DEV"))) << "a true answer is kept";
  EXPECT_FALSE(support.IsVendorID(ApoPath(kSecond), TEXT("VEN_14F1&DEV"))) << "a new path is a new scan";

  Ostrel::AudioSupport other;
  EXPECT_FALSE(other.IsVendorID(path, TEXT("VEN_14F1&DEV"))) << "each object has its own cache";
}

TEST_F(AudioSupportTest, CacheKeysAreCaseSensitiveForPathsAndVendorIds) {
  Ostrel::AudioSupport support;
  machine.AddRenderEndpoint(kFirst);
  const String path = TEXT("Software\\Zelvar Labs\\APO\\Path");
  EXPECT_FALSE(support.IsVendorID(path, kVen14F1));
  AddCodec(kFirst, kVen14F1HardwareId);
  // Each differs from the cached pair only in letter case: a key of its own, scanned afresh.
  EXPECT_TRUE(support.IsVendorID(path, TEXT("ven_14f1")));
  EXPECT_TRUE(support.IsVendorID(TEXT("SOFTWARE\\ZELVAR LABS\\APO\\PATH"), kVen14F1));
  EXPECT_FALSE(support.IsVendorID(path, kVen14F1));
}

TEST_F(AudioSupportTest, TwoPathsGiveTheSameAnswerWhenNothingChanged) {
  Codec(machine, kFirst, kVen14F1HardwareId);
  Ostrel::AudioSupport support;
  EXPECT_TRUE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  EXPECT_TRUE(support.IsVendorID(ApoPath(kSecond), kVen14F1));
  EXPECT_TRUE(support.IsVendorID(String(), kVen14F1)) << "empty text is a path like any other";
  EXPECT_FALSE(support.IsVendorID(String(), TEXT("VEN_111D")));
}

#ifndef _WIN32
TEST_F(AudioSupportTest, EachPairIsScannedOnceAndOnlyOnce) {
  Codec(machine, kFirst, kVen14F1HardwareId);
  Codec(machine, kSecond, TEXT("HDAUDIO\\FUNC_01&VEN_111D&DEV_76E7"));
  Ostrel::AudioSupport support;
  const long start = model::CallCount("RegOpenKeyExW");
  EXPECT_TRUE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  const long first_scan = model::CallCount("RegOpenKeyExW") - start;
  EXPECT_GE(first_scan, 2) << "the list key and at least one Properties key";
  EXPECT_TRUE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  EXPECT_EQ(start + first_scan, model::CallCount("RegOpenKeyExW")) << "the second query reads nothing";
  EXPECT_TRUE(support.IsVendorID(ApoPath(kSecond), kVen14F1));
  EXPECT_GT(model::CallCount("RegOpenKeyExW"), start + first_scan) << "another path is scanned";
  const long after_two = model::CallCount("RegOpenKeyExW");
  EXPECT_TRUE(support.IsVendorID(ApoPath(kSecond), kVen14F1));
  EXPECT_TRUE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  EXPECT_EQ(after_two, model::CallCount("RegOpenKeyExW"));
}
#endif

#ifndef _WIN32
// A value whose data grow between any two reads, as a writer on another thread can make them:
// the scan asks for it again a few times, then gives that endpoint up and goes on with the next.
TEST_F(AudioSupportTest, AValueThatGrowsAtEveryReadIsAskedAFewTimesAndTheScanGoesOn) {
  machine.AddRenderEndpoint(kFirst);
  SetString(Properties(kFirst), TEXT("Growing"), TEXT("no vendor in here"));
  Codec(machine, kSecond, kVen14F1HardwareId);
  {
    Ostrel::UniqueKey properties;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, Properties(kFirst).c_str(), 0,
                                           KEY_QUERY_VALUE | ostrel_testing::kNativeView, properties.put()));
    ASSERT_TRUE(model::GrowValueAtEveryEnum(properties.get(), TEXT("Growing")));
  }
  Ostrel::AudioSupport support;
  std::atomic<bool> answered{false};
  bool answer = false;
  std::thread scan([&] {
    answer = support.IsVendorID(ApoPath(kFirst), kVen14F1);
    answered = true;
  });
  const bool ended = WaitUntil([&] { return answered.load(); }, kPatience);
  // Stopped before the join, so that a scan that would never give up ends all the same.
  const long grown = model::StopGrowingValue();
  scan.join();
  ASSERT_TRUE(ended) << "the scan did not end while one value kept growing";
  EXPECT_GT(grown, 1) << "the value was not asked again with the size it told";
  EXPECT_LE(grown, 16) << "the value was asked again too often";
  EXPECT_TRUE(answer) << "the endpoint after the growing value's was not scanned";
}
#endif

TEST_F(AudioSupportTest, AfterDisposeIsVendorIdAnswersFalseAndReadsNothing) {
  Codec(machine, kFirst, kVen14F1HardwareId);
  Ostrel::AudioSupport support;
  EXPECT_TRUE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  support.Dispose();
#ifndef _WIN32
  const long opens = model::CallCount("RegOpenKeyExW");
  const long reads = model::CallCount("RegEnumValueW");
#endif
  EXPECT_FALSE(support.IsVendorID(ApoPath(kFirst), kVen14F1)) << "not the cached answer";
  EXPECT_FALSE(support.IsVendorID(ApoPath(kSecond), kVen14F1)) << "no fresh scan";
#ifndef _WIN32
  EXPECT_EQ(opens, model::CallCount("RegOpenKeyExW"));
  EXPECT_EQ(reads, model::CallCount("RegEnumValueW"));
#endif
  // A second release changes nothing, and the stateless queries still answer.
  support.Dispose();
  EXPECT_FALSE(support.IsVendorID(ApoPath(kFirst), kVen14F1));
  EXPECT_EQ(Narrow(kFirst), Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kFirst))));
}

TEST_F(AudioSupportTest, DestructionAfterDisposeAndWithoutItReleasesEverything) {
  Codec(machine, kFirst, kVen14F1HardwareId);
  const auto before = machine.Held();
  {
    Ostrel::AudioSupport released;
    EXPECT_TRUE(released.IsVendorID(ApoPath(kFirst), kVen14F1));
    released.Dispose();
    Ostrel::AudioSupport unreleased;
    EXPECT_TRUE(unreleased.IsVendorID(ApoPath(kFirst), kVen14F1));
    EXPECT_EQ(Narrow(kFirst), Narrow(unreleased.GetEndpointGuidFromAPOEndpoint(ApoPath(kFirst))));
  }
  EXPECT_EQ(before, machine.Held());
}

TEST_F(AudioSupportTest, ConcurrentQueriesOnOneObjectAllAnswer) {
  Codec(machine, kFirst, kVen14F1HardwareId);
  Ostrel::AudioSupport support;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Mostly one shared pair (hits, and misses that race), now and then a path of its own.
        String path = ApoPath(kFirst);
        if (i % 5 == 0) path += static_cast<Ostrel::Char>(TEXT('a') + t);
        if (!support.IsVendorID(path, kVen14F1)) ++wrong;
        if (support.IsVendorID(path, TEXT("VEN_111D"))) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(AudioSupportTest, EveryKeyIsClosed) {
  const String custom = TEXT("Software\\Custom\\Settings");
  AddEndpoint(kFirst, &custom);
  Codec(machine, kSecond, kVen14F1HardwareId);
  machine.AddRenderEndpoint(kThird);
  DeleteTree(Properties(kThird));
  const auto before = machine.Held();
  {
    Ostrel::AudioSupport support;
    EXPECT_EQ(Narrow(kFirst), Narrow(support.GetEndpointGuidFromAPOEndpoint(custom)));  // found first
    EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kThird))));     // found nowhere
    EXPECT_TRUE(support.IsVendorID(custom, kVen14F1));
    EXPECT_FALSE(support.IsVendorID(custom, TEXT("VEN_111D")));
  }
  EXPECT_EQ(before, machine.Held());
}

}  // namespace
}  // namespace ostrel_tests
