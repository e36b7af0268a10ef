// Preset provisioning: SetupConfigFiles and the provisioning after a device arrival write an
// endpoint's preset file path into its device properties when the file exists and the endpoint's
// marker value allows it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support.h"

#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kEndpoint = TEXT("{E1E1E1E1-0000-0000-0000-000000000001}");
const String kSecondEndpoint = TEXT("{E2E2E2E2-0000-0000-0000-000000000002}");
const String kNoService = TEXT("{F0F0F0F0-0000-0000-0000-00000000000F}");
const String kSsid = TEXT("103C3059");
const String kOldPath = TEXT("C:\\Old\\presets_OLD.xml");

// Values under Properties are made with names whose sorted order is their creation order, so
// that the walk meets them in the same order on Windows (creation order) and on Wine (by name).
String Slot(int index) { return TEXT("Value") + Ostrel::String(1, static_cast<Ostrel::Char>(TEXT('0') + index)); }

void SetBytes(const String& path, const String& name, DWORD type, const std::vector<BYTE>& data) {
  SetRaw(path, name, type, data.data(), static_cast<DWORD>(data.size()));
}

void SetMarkerDword(const String& guid, DWORD value) { SetDword(Properties(guid), kMarkerValue, value); }

class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() { DeleteClassesRootTree(kApoServerKey); }
  ~ProvisioningTest() override { DeleteClassesRootTree(kApoServerKey); }

  // A render endpoint that provisioning writes to: a hardware id that carries `ssid`, a marker
  // value, the preset file, and no FxProperties key, so that the file name has no "_81" variant
  // whatever the operating system.
  String AddProvisionable(const String& guid, const String& ssid = kSsid, DWORD state = DEVICE_STATE_ACTIVE) {
    String id = machine.AddRenderEndpoint(guid, state);
    DeleteTree(FxProperties(guid));
    SetString(Properties(guid), Slot(0), TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_") + ssid + TEXT("&REV_1001"));
    SetMarkerDword(guid, 1);
    EXPECT_TRUE(machine.AddFile(Preset(ssid)));
    return id;
  }
  String Preset(const String& ssid, bool variant_81 = false) const {
    return PresetFile(machine.CommonAppData(), ssid, variant_81);
  }
  std::optional<String> PresetValue(const String& guid) const {
    String value;
    if (!ReadStringValue(Properties(guid), kPresetPathValue, &value)) return std::nullopt;
    return value;
  }
  std::unique_ptr<Ostrel::AudioNotify> MakeService(bool device_notifications = false) {
    return std::make_unique<Ostrel::AudioNotify>(callback, ApoPath(kNoService), device_notifications, false);
  }

  Machine machine;
  ComScope com;
  TraceRecorder trace;
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
};

// ---- What is written ----

TEST_F(ProvisioningTest, WritesThePresetPathAsAStringWithOneNull) {
  String id = AddProvisionable(kEndpoint);
  const auto before = machine.Held();
  auto service = MakeService();
  service->SetupConfigFiles();
  service.reset();
  EXPECT_EQ(before, machine.Held());

  const String expected = Preset(kSsid);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadRaw(Properties(kEndpoint), kPresetPathValue, &type, &data));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(TextBytes(expected), data) << "the path's characters and exactly one null";
  // The device id of the Windows form is provisioned under the key of its GUID.
  EXPECT_TRUE(trace.Contains(TEXT("InitRegistry for device ") + id));
  EXPECT_TRUE(trace.Contains(TEXT("Checking preset file path ") + expected));
  EXPECT_TRUE(trace.Contains(TEXT("Set value, error code 0")));
}

TEST_F(ProvisioningTest, AnExistingPresetPathIsOverwritten) {
  AddProvisionable(kEndpoint);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  MakeService()->SetupConfigFiles();
  EXPECT_EQ(Narrow(Preset(kSsid)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
}

struct SpoiledCase {
  const char* name;
  std::function<void(Machine&)> spoil;  // what stops the write
  String checked_path;                  // the preset path looked at, when one is
};

void PrintTo(const SpoiledCase& c, std::ostream* out) { *out << c.name; }

const String kUnprovidedSsid = TEXT("0000DEAD");

const SpoiledCase kSpoiledCases[] = {
    {"PresetFileMissing",
     [](Machine&) {
       SetString(Properties(kEndpoint), Slot(0), TEXT("HDAUDIO\\FUNC_01&SUBSYS_0000DEAD"));
     },
     kUnprovidedSsid},
    {"AFolderWithTheFilesName",
     [](Machine& m) {
       const String ssid = TEXT("F01DE250");
       SetString(Properties(kEndpoint), Slot(0), TEXT("HDAUDIO\\FUNC_01&SUBSYS_") + ssid);
       EXPECT_TRUE(m.AddFolder(PresetFile(m.CommonAppData(), ssid)));
     },
     TEXT("F01DE250")},
    {"NoMarker", [](Machine&) { DeleteValue(Properties(kEndpoint), kMarkerValue); }, kSsid},
    {"NoSsid", [](Machine&) { DeleteValue(Properties(kEndpoint), Slot(0)); }, String()},
    {"NoPropertiesKey", [](Machine&) { DeleteTree(Properties(kEndpoint)); }, String()},
};

class SpoiledTest : public ProvisioningTest, public ::testing::WithParamInterface<SpoiledCase> {};

TEST_P(SpoiledTest, NothingIsWrittenAndAnOldValueStays) {
  AddProvisionable(kEndpoint);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  GetParam().spoil(machine);
  // Taken before the service exists: its speaker-type watcher holds events while it runs.
  const auto before = machine.Held();
  auto service = MakeService();

  service->SetupConfigFiles();
  service.reset();

  if (GetParam().name != std::string("NoPropertiesKey"))
    EXPECT_EQ(Narrow(kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  else
    EXPECT_FALSE(PresetValue(kEndpoint)) << "nothing creates the key";
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Set value, error code ")));
  if (!GetParam().checked_path.empty())
    EXPECT_TRUE(trace.Contains(TEXT("Checking preset file path ") + Preset(GetParam().checked_path)));
  else
    EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Checking preset file path ")));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoiledTest, ::testing::ValuesIn(kSpoiledCases),
                         [](const ::testing::TestParamInfo<SpoiledCase>& info) { return std::string(info.param.name); });

// ---- The marker value ----

struct MarkerCase {
  const char* name;
  std::optional<DWORD> type;  // none: no marker value
  std::vector<BYTE> data;
  bool writes;
};

void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

std::vector<BYTE> Chars(size_t count) { return TextBytes(String(count, TEXT('m'))); }
std::vector<BYTE> Concat(std::vector<BYTE> a, const std::vector<BYTE>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const MarkerCase kMarkerCases[] = {
    {"Missing", std::nullopt, {}, false},
    {"StringWithoutData", REG_SZ, {}, true},
    {"EmptyString", REG_SZ, TextBytes(String()), true},
    {"OneCharacter", REG_SZ, TextBytes(TEXT("1")), true},
    {"ThirtyOneCharacters", REG_SZ, Chars(31), true},
    {"ThirtyTwoCharacters", REG_SZ, Chars(32), false},
    {"FortyCharacters", REG_SZ, Chars(40), false},
    {"NullInsideTheText", REG_SZ, Concat(TextBytes(TEXT("ab")), TextBytes(TEXT("cd"))), true},
    {"NotNullTerminated", REG_SZ, TextBytes(TEXT("abc"), false), false},
    {"OneCharacterWithoutNull", REG_SZ, TextBytes(TEXT("a"), false), false},
    {"OddByteCount", REG_SZ, Concat(TextBytes(TEXT("ab")), {'x'}), false},
    {"ShortOddByteCount", REG_SZ, {'a', 0, 0}, false},
    {"ExpandableShort", REG_EXPAND_SZ, TextBytes(TEXT("%SystemRoot%")), true},
    {"ExpandableEmpty", REG_EXPAND_SZ, TextBytes(String()), true},
    {"ExpandableForty", REG_EXPAND_SZ, Chars(40), false},
    {"ExpandableNotNullTerminated", REG_EXPAND_SZ, TextBytes(TEXT("%x%"), false), false},
    {"Dword0", REG_DWORD, {0, 0, 0, 0}, true},
    {"Dword1", REG_DWORD, {1, 0, 0, 0}, true},
    {"DwordMax", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, true},
    // A REG_DWORD is asked for as four bytes: a shorter one fits, a longer one does not.
    {"DwordOfTwoBytes", REG_DWORD, {1, 0}, true},
    {"DwordOfEightBytes", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
    {"Binary4Bytes", REG_BINARY, {1, 0, 0, 0}, false},
    {"BinaryEmpty", REG_BINARY, {}, false},
    {"MultiString", REG_MULTI_SZ, Concat(TextBytes(TEXT("a")), TextBytes(String())), false},
    {"Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
};

class MarkerTest : public ProvisioningTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, DecidesTheWrite) {
  const MarkerCase& c = GetParam();
  AddProvisionable(kEndpoint);
  DeleteValue(Properties(kEndpoint), kMarkerValue);
  if (c.type) SetBytes(Properties(kEndpoint), kMarkerValue, *c.type, c.data);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  // Taken before the service exists: its speaker-type watcher holds events while it runs.
  const auto before = machine.Held();
  auto service = MakeService();

  service->SetupConfigFiles();
  service.reset();

  EXPECT_EQ(Narrow(c.writes ? Preset(kSsid) : kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  EXPECT_TRUE(trace.Contains(TEXT("Checking preset file path ") + Preset(kSsid)));
  EXPECT_EQ(c.writes ? 1u : 0u, trace.CountStartingWith(TEXT("Set value, error code ")));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// ---- The subsystem id ----

struct SsidValue {
  String name;
  DWORD type;
  std::vector<BYTE> data;
};

struct SsidCase {
  const char* name;
  std::vector<SsidValue> values;  // the endpoint's Properties, in this order
  std::optional<String> ssid;     // the SSID of the path written; none: nothing written
  std::vector<String> files;      // SSIDs whose preset files exist
};

void PrintTo(const SsidCase& c, std::ostream* out) { *out << c.name; }

SsidValue Sz(int slot, const String& text, DWORD type = REG_SZ) { return {Slot(slot), type, TextBytes(text)}; }

const String kPad = TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&");

const SsidCase kSsidCases[] = {
    {"HardwareId", {Sz(0, kVen14F1HardwareId)}, kSsid, {kSsid}},
    {"LowerCase", {Sz(0, TEXT("hdaudio\\func_01&ven_14f1&subsys_1234abcd&rev_1000"))}, TEXT("1234ABCD"), {TEXT("1234ABCD")}},
    {"EightCharactersAtTheEnd", {Sz(0, kPad + TEXT("SUBSYS_1234ABCD"))}, TEXT("1234ABCD"), {TEXT("1234ABCD")}},
    {"TakenWithoutValidation", {Sz(0, TEXT("SUBSYS_GHIJ-KLM&REV"))}, TEXT("GHIJ-KLM"), {TEXT("GHIJ-KLM")}},
    {"FewerThanEightCharacters", {Sz(0, kPad + TEXT("SUBSYS_1234"))}, std::nullopt, {TEXT("1234")}},
    {"ExpandableCarrierPassedOver",
     {Sz(0, TEXT("SUBSYS_AAAAAAAA"), REG_EXPAND_SZ), Sz(1, TEXT("SUBSYS_BBBBBBBB"))}, TEXT("BBBBBBBB"),
     {TEXT("AAAAAAAA"), TEXT("BBBBBBBB")}},
    {"MultiStringCarrierPassedOver",
     {{Slot(0), REG_MULTI_SZ, Concat(TextBytes(TEXT("SUBSYS_AAAAAAAA")), TextBytes(String()))}, Sz(1, TEXT("SUBSYS_BBBBBBBB"))},
     TEXT("BBBBBBBB"), {TEXT("AAAAAAAA"), TEXT("BBBBBBBB")}},
    {"FirstOfTwoCarriersWins", {Sz(0, TEXT("SUBSYS_11111111")), Sz(1, TEXT("SUBSYS_22222222"))}, TEXT("11111111"),
     {TEXT("11111111"), TEXT("22222222")}},
    {"ValueOver512BytesEndsTheWalk", {Sz(0, String(256, TEXT('x'))), Sz(1, kVen14F1HardwareId)}, std::nullopt, {kSsid}},
    {"ExpandableValueOver512BytesEndsTheWalk", {Sz(0, String(300, TEXT('x')), REG_EXPAND_SZ), Sz(1, kVen14F1HardwareId)},
     std::nullopt, {kSsid}},
    {"ValueOfExactly512BytesIsWalkedPast", {Sz(0, String(255, TEXT('x'))), Sz(1, kVen14F1HardwareId)}, kSsid, {kSsid}},
    {"NameOver255CharactersEndsTheWalk",
     {{Slot(0) + String(300, TEXT('x')), REG_SZ, TextBytes(TEXT("plain"))}, Sz(1, kVen14F1HardwareId)}, std::nullopt, {kSsid}},
    {"NoCarrier", {Sz(0, TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4"))}, std::nullopt, {kSsid}},
    {"NoValues", {}, std::nullopt, {kSsid}},
    {"CarrierOnlyInADword", {{Slot(0), REG_DWORD, {1, 0, 0, 0}}}, std::nullopt, {kSsid}},
    {"CarrierWithoutNull", {{Slot(0), REG_SZ, TextBytes(kPad + TEXT("SUBSYS_1234ABCD"), false)}}, TEXT("1234ABCD"),
     {TEXT("1234ABCD")}},
    {"CarrierWithAnOddByte", {{Slot(0), REG_SZ, Concat(TextBytes(TEXT("SUBSYS_1234ABCD"), false), {'&'})}}, TEXT("1234ABCD"),
     {TEXT("1234ABCD")}},
    {"CarrierCutByAnOddByteCount",
     {{Slot(0), REG_SZ, Concat(TextBytes(TEXT("SUBSYS_1234ABC"), false), {'D'})}}, std::nullopt, {TEXT("1234ABC")}},
    {"CarrierFilling512BytesWithoutNull",
     {{Slot(0), REG_SZ, TextBytes(String(256 - 15, TEXT('x')) + TEXT("SUBSYS_1234ABCD"), false)}}, TEXT("1234ABCD"),
     {TEXT("1234ABCD")}},
    // Eight characters that would lead the path out of the preset folder, or that cannot stand in
    // a file name, name no preset file: nothing is written, even when a file lies where they
    // point.
    {"IdThatClimbsOutOfTheFolder", {Sz(0, kPad + TEXT("SUBSYS_..\\..\\AB&REV_1000"))}, std::nullopt,
     {TEXT("..\\..\\AB")}},
    {"IdWithASlash", {Sz(0, kPad + TEXT("SUBSYS_AB/../CD&REV_1000"))}, std::nullopt, {TEXT("AB/../CD")}},
    {"IdWithADriveOrStream", {Sz(0, kPad + TEXT("SUBSYS_C:ABCDEF&REV_1000"))}, std::nullopt, {}},
    {"IdWithADot", {Sz(0, kPad + TEXT("SUBSYS_1234.XML&REV_1000"))}, std::nullopt, {TEXT("1234.XML")}},
    {"IdWithAControlCharacter", {Sz(0, kPad + TEXT("SUBSYS_1234\tABC&REV_1000"))}, std::nullopt, {}},
    {"IdWithAWildcard", {Sz(0, kPad + TEXT("SUBSYS_1234*ABC&REV_1000"))}, std::nullopt, {}},
    {"IdWithAReservedCharacter", {Sz(0, kPad + TEXT("SUBSYS_12<4>A|C&REV_1000"))}, std::nullopt, {}},
    {"IdWithAQuote", {Sz(0, kPad + TEXT("SUBSYS_12\"34?BC&REV_1000"))}, std::nullopt, {}},
    // The first carrier decides, also when it names no file: a later one is not looked for.
    {"UnusableIdDecides", {Sz(0, TEXT("SUBSYS_..\\..\\AB")), Sz(1, TEXT("SUBSYS_BBBBBBBB"))}, std::nullopt,
     {TEXT("BBBBBBBB")}},
    {"CarrierAfterANull", {{Slot(0), REG_SZ, Concat(TextBytes(TEXT("abc")), TextBytes(TEXT("SUBSYS_1234ABCD")))}}, std::nullopt,
     {TEXT("1234ABCD")}},
};

class SsidTest : public ProvisioningTest, public ::testing::WithParamInterface<SsidCase> {};

TEST_P(SsidTest, PicksThePresetFile) {
  const SsidCase& c = GetParam();
  machine.AddRenderEndpoint(kEndpoint);
  DeleteTree(FxProperties(kEndpoint));
  for (const SsidValue& v : c.values) SetBytes(Properties(kEndpoint), v.name, v.type, v.data);
  SetMarkerDword(kEndpoint, 1);
  for (const String& ssid : c.files) ASSERT_TRUE(machine.AddFile(Preset(ssid)));
  // Taken before the service exists: its speaker-type watcher holds events while it runs.
  const auto before = machine.Held();
  auto service = MakeService();

  service->SetupConfigFiles();
  service.reset();

  if (c.ssid)
    EXPECT_EQ(Narrow(Preset(*c.ssid)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  else
    EXPECT_FALSE(PresetValue(kEndpoint)) << Narrow(*PresetValue(kEndpoint));
  EXPECT_EQ(c.ssid ? 1u : 0u, trace.CountStartingWith(TEXT("Checking preset file path ")));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, SsidTest, ::testing::ValuesIn(kSsidCases),
                         [](const ::testing::TestParamInfo<SsidCase>& info) { return std::string(info.param.name); });

// ---- The "_81" variant of the file name ----

enum class Os { kAny, kWindows61, kWindows61Sp1, kOther, kVista, kWindows8 };
enum class Server {
  kNone, kV30, kV31, kV20, kNoVersion, kMissingFile, kEmptyPath, kNoDefaultValue, kExpandableV30,
  // The registered path names a folder.
  kFolder,
  // A bare file name: taken from the current directory, never looked for on the DLL search path.
  kBareNameInSystemFolder, kBareNameInCurrentDirectory,
  // The 64-bit component (3.0) in the system folder, a 32-bit namesake (3.1) in SysWOW64.
  kSystemFolderWithNamesake,
  // Registered as "%ProgramFiles%\...", "%CommonProgramFiles%\..." and "%ProgramFiles(x86)%\...":
  // the component (3.0) where the audio engine, a 64-bit process on 64-bit Windows, finds it, a
  // namesake (3.1) in the program folder of the other kind.
  kUnderProgramFiles, kUnderCommonProgramFiles, kUnderProgramFilesX86,
};

struct VariantCase {
  const char* name;
  bool fx_properties;
  Os os;
  std::optional<String> stream_effect;  // a REG_SZ under FxProperties
  Server server;
  bool variant_81;
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

const VariantCase kVariantCases[] = {
    {"NoFxPropertiesKey", false, Os::kAny, std::nullopt, Server::kNone, false},
    {"NoFxPropertiesKeyElsewhereThan61", false, Os::kOther, std::nullopt, Server::kV31, false},
    {"Windows61", true, Os::kWindows61, std::nullopt, Server::kNone, false},
    {"Windows61ServicePack1", true, Os::kWindows61Sp1, std::nullopt, Server::kNone, false},
    {"Windows60", true, Os::kVista, std::nullopt, Server::kNone, true},
    {"Windows62", true, Os::kWindows8, std::nullopt, Server::kNone, true},
    {"NoServer", true, Os::kOther, std::nullopt, Server::kNone, true},
    {"StreamEffectIsTheApo", true, Os::kOther, kApoClassId, Server::kNone, false},
    {"StreamEffectIsTheApoInUpperCase", true, Os::kOther, TEXT("{0D490185-0EF5-4E25-9994-EF95218A851C}"), Server::kV31,
     false},
    {"StreamEffectIsAnotherClass", true, Os::kOther, TEXT("{0d490185-0ef5-4e25-9994-ef95218a851d}"), Server::kNone,
     true},
    {"StreamEffectWithATrailingSpace", true, Os::kOther, kApoClassId + TEXT(" "), Server::kNone, true},
    {"Server30WithBuildAndRevision", true, Os::kOther, std::nullopt, Server::kV30, false},
    {"Server31", true, Os::kOther, std::nullopt, Server::kV31, true},
    {"Server20", true, Os::kOther, std::nullopt, Server::kV20, true},
    {"ServerWithoutVersion", true, Os::kOther, std::nullopt, Server::kNoVersion, true},
    {"ServerFileMissing", true, Os::kOther, std::nullopt, Server::kMissingFile, true},
    {"ServerPathNamesAFolder", true, Os::kOther, std::nullopt, Server::kFolder, true},
    {"ServerPathEmpty", true, Os::kOther, std::nullopt, Server::kEmptyPath, true},
    {"ServerWithoutDefaultValue", true, Os::kOther, std::nullopt, Server::kNoDefaultValue, true},
    {"ServerPathExpandable", true, Os::kOther, std::nullopt, Server::kExpandableV30, false},
    {"ServerBareNameOnlyInTheSystemFolder", true, Os::kOther, std::nullopt, Server::kBareNameInSystemFolder, true},
    {"ServerBareNameInTheCurrentDirectory", true, Os::kOther, std::nullopt, Server::kBareNameInCurrentDirectory,
     false},
    {"ServerInTheSystemFolderBesideA32BitNamesake", true, Os::kOther, std::nullopt,
     Server::kSystemFolderWithNamesake, false},
    {"ServerUnderTheProgramFilesFolder", true, Os::kOther, std::nullopt, Server::kUnderProgramFiles, false},
    {"ServerUnderTheCommonProgramFilesFolder", true, Os::kOther, std::nullopt, Server::kUnderCommonProgramFiles,
     false},
    {"ServerUnderThe32BitProgramFilesFolder", true, Os::kOther, std::nullopt, Server::kUnderProgramFilesX86, false},
};

// Whether the running system answers as exactly major.minor with at least the service pack given,
// asked as the library asks it.
bool RunsAs(DWORD major, DWORD minor, WORD service_pack_major = 0) {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = major;
  version.dwMinorVersion = minor;
  version.wServicePackMajor = service_pack_major;
  DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            mask) != FALSE;
}

// The value of the process's environment variable, or none.
std::optional<String> Variable(const String& name) {
  WCHAR value[MAX_PATH] = {};
  const DWORD chars = GetEnvironmentVariableW(name.c_str(), value, MAX_PATH);
  if (chars == 0 || chars >= MAX_PATH) return std::nullopt;
  return String(value, chars);
}

void SetProcessVariable(const String& name, const String& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(name.c_str(), value.c_str());
#else
  model::SetEnvironmentVariable(name, value);
#endif
}

// Registers the APO server as `server` says; a reason when the fixture cannot provide it.
std::optional<std::string> RegisterServer(Machine& machine, Server server) {
  const String folder = machine.CommonAppData() + TEXT("\\Zelvar Labs\\Server");
  const String file = folder + TEXT("\\ZelvarApo.dll");
  const String registration = kApoServerKey + TEXT("\\InProcServer32");
  auto add = [&](bool has_version, WORD major, WORD minor, WORD build, WORD revision) -> std::optional<std::string> {
    if (!machine.AddServerFile(file, has_version, major, minor, build, revision))
      return "the fixture cannot make a server file of that version here";
    return std::nullopt;
  };
  // A current directory of the test's own, which holds no server file unless the case puts one.
  const String current = machine.CommonAppData() + TEXT("\\Zelvar Labs\\Host");
  const String bare = TEXT("ZelvarApoBare.dll");
  std::optional<std::string> problem;
  switch (server) {
    case Server::kNone: return std::nullopt;
    case Server::kBareNameInSystemFolder:
    case Server::kBareNameInCurrentDirectory: {
      if (!machine.ChangeCurrentDirectory(current)) return "the current directory cannot be set here";
      const String where = server == Server::kBareNameInSystemFolder ? Machine::ProcessSystemFolder() : current;
      if (!machine.AddServerFile(where + TEXT("\\") + bare, true, 3, 0, 77, 5))
        return "the fixture cannot make a server file of that version here";
      SetClassesRootString(registration, String(), bare);
      return std::nullopt;
    }
    case Server::kSystemFolderWithNamesake: {
      const String name = TEXT("\\ZelvarApoNative.dll");
      if (!machine.AddServerFile(TEXT("C:\\Windows\\System32") + name, true, 3, 0, 77, 5) ||
          !machine.AddServerFile(TEXT("C:\\Windows\\SysWOW64") + name, true, 3, 1, 0, 0))
        return "the fixture cannot make server files of those versions here";
      SetClassesRootString(registration, String(), TEXT("%SystemRoot%\\System32") + name, REG_EXPAND_SZ);
      return std::nullopt;
    }
    case Server::kUnderProgramFiles:
    case Server::kUnderCommonProgramFiles:
    case Server::kUnderProgramFilesX86: {
      const bool common = server == Server::kUnderCommonProgramFiles;
      const bool x86 = server == Server::kUnderProgramFilesX86;
      // The 64-bit programs' folder: what a 32-bit process on 64-bit Windows names so, and
      // elsewhere the one program folder there is.
      std::optional<String> native = Variable(common ? TEXT("CommonProgramW6432") : TEXT("ProgramW6432"));
      if (!native) native = Variable(common ? TEXT("CommonProgramFiles") : TEXT("ProgramFiles"));
      std::optional<String> folder_x86 =
          Variable(common ? TEXT("CommonProgramFiles(x86)") : TEXT("ProgramFiles(x86)"));
      if (folder_x86 == native) folder_x86.reset();
      if (!native) return "this process names no program folder";
      if (x86 && !folder_x86) return "this Windows has no folder of 32-bit programs";
      const String tail = TEXT("\\Zelvar Labs\\APO\\ZelvarApo.dll");
      const std::optional<String>& engine = x86 ? folder_x86 : native;
      const std::optional<String>& other = x86 ? native : folder_x86;
      if (!machine.AddServerFile(*engine + tail, true, 3, 0, 77, 5) ||
          (other && !machine.AddServerFile(*other + tail, true, 3, 1, 0, 0)))
        return "the fixture cannot make server files of those versions here";
      const String variable =
          x86 ? TEXT("ProgramFiles(x86)") : common ? TEXT("CommonProgramFiles") : TEXT("ProgramFiles");
      SetClassesRootString(registration, String(), TEXT("%") + variable + TEXT("%") + tail, REG_EXPAND_SZ);
      return std::nullopt;
    }
    case Server::kV30: problem = add(true, 3, 0, 77, 5); break;
    case Server::kV31: problem = add(true, 3, 1, 0, 0); break;
    case Server::kV20: problem = add(true, 2, 0, 0, 0); break;
    case Server::kNoVersion: problem = add(false, 0, 0, 0, 0); break;
    case Server::kMissingFile: break;
    case Server::kFolder:
      if (!machine.AddFolder(file)) return "the fixture cannot make a folder here";
      break;
    case Server::kEmptyPath: SetClassesRootString(registration, String(), String()); return std::nullopt;
    case Server::kNoDefaultValue:
      SetClassesRootString(registration, TEXT("ThreadingModel"), TEXT("Both"));
      return std::nullopt;
    case Server::kExpandableV30:
      problem = add(true, 3, 0, 77, 5);
      if (problem) return problem;
      SetProcessVariable(TEXT("ZELVAR_APO_TEST_DIR"), folder);
      SetClassesRootString(registration, String(), TEXT("%ZELVAR_APO_TEST_DIR%\\ZelvarApo.dll"), REG_EXPAND_SZ);
      return std::nullopt;
  }
  if (problem) return problem;
  SetClassesRootString(registration, String(), file);
  return std::nullopt;
}

class VariantTest : public ProvisioningTest, public ::testing::WithParamInterface<VariantCase> {
 protected:
  // Brings the machine to the version the case needs, or says why it cannot. Where the fixture
  // cannot set the version (under Wine, which reads it at process start), a case runs when the
  // system already answers as the case's version. A case for "any version but 6.1" runs
  // everywhere: on a system that answers as 6.1 the version test settles the name before the
  // case's other conditions are looked at, so it expects no "_81" there (`settled_by_61`). The
  // suite runs under Wine once as Windows 7 and once as Windows 10, which covers both sides.
  std::optional<std::string> Version(Os os) {
    switch (os) {
      case Os::kAny: return std::nullopt;
      case Os::kWindows61:
      case Os::kWindows61Sp1: {
        const WORD service_pack = os == Os::kWindows61Sp1 ? 1 : 0;
        if (machine.SetOsVersion(6, 1, service_pack) || RunsAs(6, 1, service_pack)) return std::nullopt;
        return "the fixture cannot set the OS version here, and this system is not Windows 6.1" +
               std::string(service_pack ? " with service pack 1" : "");
      }
      case Os::kVista:
        if (machine.SetOsVersion(6, 0) || RunsAs(6, 0)) return std::nullopt;
        return "the fixture cannot set the OS version to 6.0 here, and this system is not 6.0";
      case Os::kWindows8:
        if (machine.SetOsVersion(6, 2) || RunsAs(6, 2)) return std::nullopt;
        return "the fixture cannot set the OS version to 6.2 here, and this system is not 6.2";
      case Os::kOther:
        if (!machine.SetOsVersion(10, 0)) settled_by_61 = RunsAs(6, 1);
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool settled_by_61 = false;

  std::optional<std::string> Register(Server server) { return RegisterServer(machine, server); }
};

TEST_P(VariantTest, ChoosesTheFileName) {
  const VariantCase& c = GetParam();
  if (auto reason = Version(c.os)) GTEST_SKIP() << *reason;
  if (auto reason = Register(c.server)) GTEST_SKIP() << *reason;
  AddProvisionable(kEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid, true)));  // both names exist: the name chosen decides
  if (c.fx_properties) {
    SetDword(FxProperties(kEndpoint), TEXT("unrelated"), 1);
    if (c.stream_effect) SetString(FxProperties(kEndpoint), kStreamEffectValue, *c.stream_effect);
  }
  // Taken before the service exists: its speaker-type watcher holds events while it runs.
  const auto before = machine.Held();
  auto service = MakeService();

  service->SetupConfigFiles();
  service.reset();

  const bool variant_81 = c.variant_81 && !settled_by_61;
  EXPECT_EQ(Narrow(Preset(kSsid, variant_81)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))))
      << (settled_by_61 ? "this system answers as Windows 6.1" : "");
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, VariantTest, ::testing::ValuesIn(kVariantCases),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

// ---- A check that could not be made ----
//
// Each test of the file name answers yes or no, or could not be made: the registry, the system's
// version, the server file or the text functions failed for another reason than a key, a value,
// a file or a version resource that is simply not there. A check that could not be made is no
// answer, and the endpoint is left as it is, with a trace text that says which check and why:
// otherwise it would be given the other preset file, which exists here as well.

// A machine on which the checks run up to the one that decides: what the system's version is,
// whether the stream effect is the APO's own, and which server is registered; both preset files
// exist, and the endpoint holds an old preset path.
struct MachineKind {
  Os os;
  bool apo_on_stream_effect;
  Server server;
  bool variant_81;  // the name that the machine gets when nothing fails
};

const MachineKind kWindows10 = {Os::kOther, false, Server::kV31, true};
// Where the check that fails comes before the version test: whatever version the system is.
const MachineKind kAnyVersion = {Os::kAny, false, Server::kV31, true};
const MachineKind kWindows7 = {Os::kWindows61, false, Server::kV31, false};
const MachineKind kApoOnStreamEffect = {Os::kOther, true, Server::kV31, false};
const MachineKind kApo30 = {Os::kOther, false, Server::kV30, false};
const MachineKind kApo30UnderProgramFiles = {Os::kOther, false, Server::kUnderProgramFiles, false};
const MachineKind kApo30InTheSystemFolder = {Os::kOther, false, Server::kSystemFolderWithNamesake, false};

const String kLeftAsItIs = TEXT("Preset path left as it is for ") + kEndpoint + TEXT(": ");

// Brings the machine to `kind`; a reason when this platform cannot.
std::optional<std::string> PrepareKind(Machine& machine, const MachineKind& kind) {
  machine.AddRenderEndpoint(kEndpoint);
  SetString(Properties(kEndpoint), Slot(0), TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_") + kSsid + TEXT("&REV_1001"));
  SetMarkerDword(kEndpoint, 1);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  for (bool variant_81 : {false, true})
    if (!machine.AddFile(PresetFile(machine.CommonAppData(), kSsid, variant_81))) return "no preset file can be made";
  SetDword(FxProperties(kEndpoint), TEXT("unrelated"), 1);
  if (kind.apo_on_stream_effect) SetString(FxProperties(kEndpoint), kStreamEffectValue, kApoClassId);
  const bool windows61 = kind.os == Os::kWindows61;
  // Under Wine the version is the one the run answers as.
  if (kind.os != Os::kAny && !machine.SetOsVersion(windows61 ? 6 : 10, windows61 ? 1 : 0) &&
      RunsAs(6, 1) != windows61)
    return windows61 ? "the fixture cannot set the OS version here, and this system is not Windows 6.1"
                     : "this system answers as Windows 6.1, whose version test settles the name first";
  return RegisterServer(machine, kind.server);
}

class CouldNotTellTest : public ProvisioningTest {
 protected:
  std::optional<std::string> Prepare(const MachineKind& kind) { return PrepareKind(machine, kind); }

  void Provision() {
    auto service = MakeService();
    service->ShutdownNotifications();
    service->SetupConfigFiles();
  }

  // Nothing written: the old path stays, no write was tried, and one trace text says why.
  void ExpectLeftAsItIs(const String& why) {
    EXPECT_EQ(Narrow(kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
    EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Set value, error code ")));
    EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Checking preset file path ")));
    EXPECT_EQ(1u, trace.CountStartingWith(kLeftAsItIs + why)) << "no trace text begins " << Narrow(kLeftAsItIs + why);
  }
};

// What can be made to fail on both platforms: a key whose security denies the library's read, and
// a common application data folder that the shell cannot give.
struct DeniedCase {
  const char* name;
  MachineKind kind;
  std::function<bool(Machine&)> spoil;
  String why;  // how the trace text goes on
};

void PrintTo(const DeniedCase& c, std::ostream* out) { *out << c.name; }

const DeniedCase kDeniedCases[] = {
    {"EffectPropertiesDenied", kAnyVersion,
     [](Machine& m) { return m.DenyKeyAccess(HKEY_LOCAL_MACHINE, FxProperties(kEndpoint), KEY_QUERY_VALUE); },
     TEXT("whether the endpoint has effect properties could not be told (RegOpenKeyExW error code 5)")},
    {"ServerRegistrationDenied", kApo30,
     [](Machine& m) {
       return m.DenyKeyAccess(HKEY_CLASSES_ROOT, kApoServerKey + TEXT("\\InProcServer32"), KEY_QUERY_VALUE);
     },
     TEXT("whether the APO server is version 3.0 could not be told (RegOpenKeyExW error code 5)")},
    // No folder, no path: not one on the current drive's root.
    {"NoCommonAppDataFolder", kAnyVersion,
     [](Machine& m) { return m.SetCommonAppData(TEXT("C:\\Zelvar Labs Missing Data"), false); },
     TEXT("no common application data folder (SHGetFolderPathW result 0x")},
};

class DeniedCheckTest : public CouldNotTellTest, public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(DeniedCheckTest, LeavesTheEndpointAsItIs) {
  const DeniedCase& c = GetParam();
  if (auto reason = Prepare(c.kind)) GTEST_SKIP() << *reason;
  ASSERT_TRUE(c.spoil(machine));
  const auto before = machine.Held();
  Provision();
  ExpectLeftAsItIs(c.why);
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeniedCheckTest, ::testing::ValuesIn(kDeniedCases),
                         [](const ::testing::TestParamInfo<DeniedCase>& info) { return std::string(info.param.name); });

// A path that no program can open as it is. Windows takes a path of MAX_PATH characters or more
// only in the "\\?\" form, or in a process that declares itself aware of long paths on a system
// that allows them; the audio engine that reads the preset path is not known to be such a process,
// and may not take the "\\?\" form either. So such a path is not written, and the library does not
// ask about the file first: whether it could see it would depend on the host's manifest.
struct LongPathCase {
  const char* name;
  size_t path_chars;
  bool writes;
};

void PrintTo(const LongPathCase& c, std::ostream* out) { *out << c.name; }

const LongPathCase kLongPathCases[] = {
    {"OneShortOfMaxPath", MAX_PATH - 1, true},
    {"MaxPath", MAX_PATH, false},
    {"BeyondMaxPath", MAX_PATH + 30, false},
};

class LongPathTest : public ProvisioningTest, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongPathTest, APathBeyondMaxPathIsNotWritten) {
  const LongPathCase& c = GetParam();
  // "C:\" and two folders, so that no name is longer than a file system takes.
  const size_t tail = Preset(kSsid).size() - machine.CommonAppData().size();
  const size_t folder_chars = c.path_chars - tail;
  const String folder = TEXT("C:\\") + String(120, TEXT('L')) + TEXT("\\") + String(folder_chars - 124, TEXT('M'));
  ASSERT_EQ(folder_chars, folder.size());
  ASSERT_TRUE(machine.SetCommonAppData(folder));
  AddProvisionable(kEndpoint);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  const String path = Preset(kSsid);
  ASSERT_EQ(c.path_chars, path.size());

  MakeService()->SetupConfigFiles();

  EXPECT_EQ(Narrow(c.writes ? path : kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  EXPECT_EQ(c.writes ? 1u : 0u, trace.CountStartingWith(TEXT("Set value, error code 0")));
  EXPECT_EQ(c.writes ? 1u : 0u, trace.CountStartingWith(TEXT("Checking preset file path ")));
  if (!c.writes) {
    const std::string chars = std::to_string(path.size());
    EXPECT_TRUE(trace.Contains(kLeftAsItIs + TEXT("the preset file path is longer than MAX_PATH allows (") +
                               String(chars.begin(), chars.end()) + TEXT(" characters): ") + path));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongPathTest, ::testing::ValuesIn(kLongPathCases),
                         [](const ::testing::TestParamInfo<LongPathCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The checks made to fail one call at a time, on the model. The call is counted from the moment the
// endpoint's provisioning begins (its first trace text), so that the n-th call of a function is the
// same call however many the enumeration made before it.
class FaultAtProvisioning {
 public:
  FaultAtProvisioning(const char* function, int nth, int32_t error) : m_Function(function), m_Nth(nth), m_Error(error) {
    Ostrel::SetTraceListener(&FaultAtProvisioning::Receive, this);
  }
  ~FaultAtProvisioning() { Ostrel::SetTraceListener(nullptr, nullptr); }
  FaultAtProvisioning(const FaultAtProvisioning&) = delete;
  FaultAtProvisioning& operator=(const FaultAtProvisioning&) = delete;

  size_t CountStartingWith(const String& prefix) const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return static_cast<size_t>(std::count_if(m_Texts.begin(), m_Texts.end(), [&](const String& text) {
      return text.compare(0, prefix.size(), prefix) == 0;
    }));
  }

 private:
  static void Receive(const String& text, void* context) {
    auto* self = static_cast<FaultAtProvisioning*>(context);
    std::lock_guard<std::mutex> hold(self->m_Lock);
    self->m_Texts.push_back(text);
    if (text.rfind(TEXT("InitRegistry for device "), 0) == 0 && self->m_Function)
      model::FailNth(self->m_Function, self->m_Nth, self->m_Error);
  }

  const char* m_Function;
  int m_Nth;
  int32_t m_Error;
  mutable std::mutex m_Lock;
  std::vector<String> m_Texts;
};

struct FaultCase {
  const char* name;
  MachineKind kind;
  const char* function;
  int nth;  // the n-th call of `function` in the endpoint's provisioning
  int32_t error;
  std::optional<bool> writes_81;  // the name written; none: nothing is written
  String why;                     // then: how the trace text goes on
  bool wow64_only = false;        // a call that only a 32-bit process on 64-bit Windows makes
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

const String kVersionTest = TEXT("whether the system is Windows 6.1 could not be told (");
const String kStreamEffectTest = TEXT("whether the endpoint's stream effect is the APO could not be told (");
const String kServerTest = TEXT("whether the APO server is version 3.0 could not be told (");

// The calls in the order that one provisioning makes them: RegOpenKeyExW opens the device
// properties, then the effect properties, then the server's registration; RegQueryValueExW reads
// the stream effect, then the registered server.
const FaultCase kFaultCases[] = {
    // A key, a value, a file or a version resource that is not there is an answer.
    {"EffectPropertiesAbsent", kWindows10, "RegOpenKeyExW", 2, ERROR_FILE_NOT_FOUND, false, String()},
    {"NotThisVersion", kWindows7, "VerifyVersionInfoW", 1, ERROR_OLD_WIN_VERSION, true, String()},
    {"StreamEffectAbsent", kApoOnStreamEffect, "RegQueryValueExW", 1, ERROR_FILE_NOT_FOUND, true, String()},
    {"ServerRegistrationAbsent", kApo30, "RegOpenKeyExW", 3, ERROR_FILE_NOT_FOUND, true, String()},
    {"ServerValueAbsent", kApo30, "RegQueryValueExW", 2, ERROR_FILE_NOT_FOUND, true, String()},
    {"ServerFileAbsent", kApo30, "GetFileVersionInfoSizeW", 1, ERROR_FILE_NOT_FOUND, true, String()},
    {"ServerFolderAbsent", kApo30, "GetFileVersionInfoSizeW", 1, ERROR_PATH_NOT_FOUND, true, String()},
    {"ServerWithoutVersion", kApo30, "GetFileVersionInfoSizeW", 1, ERROR_RESOURCE_TYPE_NOT_FOUND, true, String()},
    {"ServerThatIsNoImage", kApo30, "GetFileVersionInfoSizeW", 1, ERROR_RESOURCE_DATA_NOT_FOUND, true, String()},
    // Anything else is no answer.
    {"NoCommonAppDataFolder", kWindows10, "SHGetFolderPathW", 1, E_FAIL, std::nullopt,
     TEXT("no common application data folder (SHGetFolderPathW result 0x80004005)")},
    {"SubsystemIdNotUpperCased", kWindows10, "LCMapStringW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     TEXT("the subsystem id could not be told (LCMapStringW error code 8)")},
    {"EffectPropertiesNotOpened", kWindows10, "RegOpenKeyExW", 2, ERROR_ACCESS_DENIED, std::nullopt,
     TEXT("whether the endpoint has effect properties could not be told (RegOpenKeyExW error code 5)")},
    {"VersionTestFailed", kWindows10, "VerifyVersionInfoW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kVersionTest + TEXT("VerifyVersionInfoW error code 8)")},
    {"VersionTestFailedOn61", kWindows7, "VerifyVersionInfoW", 1, ERROR_INVALID_PARAMETER, std::nullopt,
     kVersionTest + TEXT("VerifyVersionInfoW error code 87)")},
    {"StreamEffectNotRead", kApoOnStreamEffect, "RegQueryValueExW", 1, ERROR_ACCESS_DENIED, std::nullopt,
     kStreamEffectTest + TEXT("RegQueryValueExW error code 5)")},
    {"StreamEffectNotCompared", kApoOnStreamEffect, "CompareStringOrdinal", 1, ERROR_INVALID_PARAMETER, std::nullopt,
     kStreamEffectTest + TEXT("CompareStringOrdinal error code 87)")},
    {"ServerRegistrationNotOpened", kApo30, "RegOpenKeyExW", 3, ERROR_ACCESS_DENIED, std::nullopt,
     kServerTest + TEXT("RegOpenKeyExW error code 5)")},
    {"ServerValueNotRead", kApo30, "RegQueryValueExW", 2, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kServerTest + TEXT("RegQueryValueExW error code 8)")},
    {"ServerPathNotMade", kApo30, "GetFullPathNameW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kServerTest + TEXT("GetFullPathNameW error code 8)")},
    {"ServerFileDenied", kApo30, "GetFileVersionInfoSizeW", 1, ERROR_ACCESS_DENIED, std::nullopt,
     kServerTest + TEXT("GetFileVersionInfoSizeW error code 5)")},
    {"VersionResourceNotRead", kApo30, "GetFileVersionInfoW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kServerTest + TEXT("GetFileVersionInfoW error code 8)")},
    {"VersionResourceNotQueried", kApo30, "VerQueryValueW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kServerTest + TEXT("VerQueryValueW error code 8)")},
    {"ProcessKindUnknown", kApo30UnderProgramFiles, "IsWow64Process", 1, ERROR_ACCESS_DENIED, std::nullopt,
     kServerTest + TEXT("IsWow64Process error code 5)")},
    {"ServerPathNotExpanded", kApo30UnderProgramFiles, "ExpandEnvironmentStringsW", 1, ERROR_NOT_ENOUGH_MEMORY,
     std::nullopt, kServerTest + TEXT("ExpandEnvironmentStringsW error code 8)")},
    // Windows before 7 has no variable for the 64-bit program folder: which file the audio engine
    // loads cannot be told.
    {"No64BitProgramFolderVariable", kApo30UnderProgramFiles, "GetEnvironmentVariableW", 1, ERROR_ENVVAR_NOT_FOUND,
     std::nullopt, kServerTest + TEXT("GetEnvironmentVariableW error code 203)"), true},
    {"SystemFolderUnknown", kApo30InTheSystemFolder, "GetSystemDirectoryW", 1, ERROR_NOT_ENOUGH_MEMORY, std::nullopt,
     kServerTest + TEXT("GetSystemDirectoryW error code 8)"), true},
    {"WindowsFolderUnknown", kApo30InTheSystemFolder, "GetSystemWindowsDirectoryW", 1, ERROR_NOT_ENOUGH_MEMORY,
     std::nullopt, kServerTest + TEXT("GetSystemWindowsDirectoryW error code 8)"), true},
    {"SystemFolderNotCompared", kApo30InTheSystemFolder, "CompareStringOrdinal", 1, ERROR_INVALID_PARAMETER,
     std::nullopt, kServerTest + TEXT("CompareStringOrdinal error code 87)"), true},
};

class FailedCheckTest : public CouldNotTellTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FailedCheckTest, IsAnAnswerOnlyWhenTheThingIsAbsent) {
  const FaultCase& c = GetParam();
  if (c.wow64_only && !Machine::Is64BitWindows()) GTEST_SKIP() << "a call that a process on 32-bit Windows does not make";
  ASSERT_FALSE(Prepare(c.kind));
  const auto before = machine.Held();
  auto service = MakeService();
  service->ShutdownNotifications();
  {
    FaultAtProvisioning fault(c.function, c.nth, c.error);
    service->SetupConfigFiles();
    model::ClearFaults();
    EXPECT_EQ(1, model::CallCount(c.function) > 0 ? 1 : 0);
    if (c.writes_81) {
      EXPECT_NE(c.kind.variant_81, *c.writes_81) << "the fault changed nothing: not the call meant";
      EXPECT_EQ(Narrow(Preset(kSsid, *c.writes_81)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
      EXPECT_EQ(1u, fault.CountStartingWith(TEXT("Set value, error code 0")));
      EXPECT_EQ(0u, fault.CountStartingWith(kLeftAsItIs));
    } else {
      EXPECT_EQ(Narrow(kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
      EXPECT_EQ(0u, fault.CountStartingWith(TEXT("Set value, error code ")));
      EXPECT_EQ(0u, fault.CountStartingWith(TEXT("Checking preset file path ")));
      EXPECT_EQ(1u, fault.CountStartingWith(kLeftAsItIs + c.why)) << "no trace text begins " << Narrow(kLeftAsItIs + c.why);
    }
  }
  service.reset();
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedCheckTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Every call of one endpoint's provisioning, failed once, on each machine kind: the endpoint gets
// the path that it gets without the fault, or keeps its old one; never the other file.
struct SweepKind {
  const char* name;
  MachineKind kind;
};

void PrintTo(const SweepKind& k, std::ostream* out) { *out << k.name; }

const SweepKind kSweepKinds[] = {
    {"Windows10", kWindows10},
    {"Windows7", kWindows7},
    {"ApoOnStreamEffect", kApoOnStreamEffect},
    {"Apo30", kApo30},
    {"Apo30UnderProgramFiles", kApo30UnderProgramFiles},
    {"Apo30InTheSystemFolder", kApo30InTheSystemFolder},
};

// Calls whose failure is not the caller's to handle: a close that fails leaves its handle open on
// Windows too, and the model refuses faults on calls that cannot fail.
bool NotFailed(const std::string& function) {
  for (const char* name : {"RegCloseKey", "CloseHandle", "CoTaskMemFree", "SysFreeString", "CoUninitialize", "Sleep",
                           "GetCurrentThreadId", "GetTickCount", "SysStringLen", "VerSetConditionMask",
                           "GetCurrentProcess", "InitializeSRWLock", "AcquireSRWLockExclusive",
                           "ReleaseSRWLockExclusive", "AcquireSRWLockShared", "ReleaseSRWLockShared",
                           "InitializeConditionVariable", "WakeConditionVariable", "WakeAllConditionVariable"})
    if (function == name) return true;
  return false;
}

class FailedCallSweepTest : public ::testing::TestWithParam<SweepKind> {
 protected:
  // Runs SetupConfigFiles with all watchers stopped, on a machine of the kind, with `armed`
  // failing one call once the endpoint's provisioning has begun; the endpoint's preset path
  // afterwards.
  static std::optional<String> Run(Machine& machine, const MachineKind& kind, const char* function, int nth,
                                   int32_t error) {
    EXPECT_FALSE(PrepareKind(machine, kind));
    auto service = std::make_unique<Ostrel::AudioNotify>(std::make_shared<RecordingCallback>(), ApoPath(kNoService),
                                                         false, false);
    service->ShutdownNotifications();
    {
      FaultAtProvisioning fault(function, nth, error);
      service->SetupConfigFiles();
      model::ClearFaults();
    }
    String value;
    if (!ReadStringValue(Properties(kEndpoint), kPresetPathValue, &value)) return std::nullopt;
    return value;
  }

  // The calls per function that the endpoint's provisioning makes, from its first trace text on.
  static std::map<std::string, long> ProvisioningCalls(Machine& machine, const MachineKind& kind) {
    struct Counter {
      std::map<std::string, long> at_start;
      bool started = false;
      static void Receive(const String& text, void* context) {
        auto* self = static_cast<Counter*>(context);
        if (self->started || text.rfind(TEXT("InitRegistry for device "), 0) != 0) return;
        self->started = true;
        for (const std::string& name : model::CalledFunctions()) self->at_start[name] = model::CallCount(name.c_str());
      }
    } counter;
    EXPECT_FALSE(PrepareKind(machine, kind));
    Ostrel::AudioNotify service(std::make_shared<RecordingCallback>(), ApoPath(kNoService), false, false);
    service.ShutdownNotifications();
    Ostrel::SetTraceListener(&Counter::Receive, &counter);
    service.SetupConfigFiles();
    Ostrel::SetTraceListener(nullptr, nullptr);
    std::map<std::string, long> made;
    for (const std::string& name : model::CalledFunctions()) {
      const long count = model::CallCount(name.c_str()) - counter.at_start[name];
      if (count > 0) made[name] = count;
    }
    return made;
  }
};

TEST_P(FailedCallSweepTest, EachCallFailedOnceWritesTheSamePathOrNothing) {
  const MachineKind& kind = GetParam().kind;
  std::map<std::string, long> calls;
  String expected;
  {
    Machine machine;
    ComScope com;
    calls = ProvisioningCalls(machine, kind);
    expected = PresetFile(machine.CommonAppData(), kSsid, kind.variant_81);
    String value;
    ASSERT_TRUE(ReadStringValue(Properties(kEndpoint), kPresetPathValue, &value));
    ASSERT_EQ(Narrow(expected), Narrow(value)) << "without faults";
  }
  // The window spans the provisioning from its checks to its write.
  ASSERT_TRUE(calls.count("VerifyVersionInfoW") && calls.count("RegSetValueExW"));
  int kept = 0;
  for (const auto& [function, count] : calls) {
    if (NotFailed(function)) continue;
    // An HRESULT for the shell's call, an error code for the rest.
    const int32_t error = function == "SHGetFolderPathW" ? E_FAIL : ERROR_ACCESS_DENIED;
    for (long k = 1; k <= count; ++k) {
      SCOPED_TRACE(function + " call " + std::to_string(k) + " of " + std::to_string(count));
      Machine machine;
      ComScope com;
      const std::optional<String> value = Run(machine, kind, function.c_str(), static_cast<int>(k), error);
      EXPECT_TRUE(value == kOldPath || value == expected) << "written: " << Narrow(value.value_or(TEXT("(none)")));
      kept += value == kOldPath ? 1 : 0;
    }
  }
  EXPECT_GT(kept, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedCallSweepTest, ::testing::ValuesIn(kSweepKinds),
                         [](const ::testing::TestParamInfo<SweepKind>& info) { return std::string(info.param.name); });
#endif  // !_WIN32

// ---- SetupConfigFiles over the machine's endpoints ----

TEST_F(ProvisioningTest, EndpointsInEveryStateAreProvisioned) {
  const DWORD states[] = {DEVICE_STATE_ACTIVE, DEVICE_STATE_DISABLED, DEVICE_STATE_NOTPRESENT, DEVICE_STATE_UNPLUGGED};
  std::vector<String> guids;
  for (DWORD state : states) {
    guids.push_back(TEXT("{E0E0E0E0-0000-0000-0000-00000000000") + Ostrel::String(1, static_cast<Ostrel::Char>(TEXT('0') + state)) + TEXT("}"));
    AddProvisionable(guids.back(), kSsid, state);
  }
  MakeService()->SetupConfigFiles();
  for (const String& guid : guids)
    EXPECT_EQ(Narrow(Preset(kSsid)), Narrow(PresetValue(guid).value_or(TEXT("(none)")))) << Narrow(guid);
}

TEST_F(ProvisioningTest, OneEndpointsFailureEndsOnlyItsOwnProvisioning) {
  AddProvisionable(kEndpoint);
  DeleteValue(Properties(kEndpoint), kMarkerValue);
  AddProvisionable(kSecondEndpoint, TEXT("22222222"));
  MakeService()->SetupConfigFiles();
  EXPECT_FALSE(PresetValue(kEndpoint));
  EXPECT_EQ(Narrow(Preset(TEXT("22222222"))), Narrow(PresetValue(kSecondEndpoint).value_or(TEXT("(none)"))));
  EXPECT_EQ(2u, trace.CountStartingWith(TEXT("InitRegistry for device ")));
}

TEST_F(ProvisioningTest, WorksAfterShutdownNotifications) {
  AddProvisionable(kEndpoint);
  auto service = MakeService(true);
  service->ShutdownNotifications();
  service->SetupConfigFiles();
  EXPECT_EQ(Narrow(Preset(kSsid)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
}

TEST_F(ProvisioningTest, WithoutRenderEndpointsNothingHappens) {
  // A capture endpoint with everything that a render endpoint would need.
  machine.AddCaptureEndpoint(kEndpoint);
  const String capture_properties = CaptureProperties(kEndpoint);
  SetString(capture_properties, Slot(0), kVen14F1HardwareId);
  SetDword(capture_properties, kMarkerValue, 1);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  ASSERT_TRUE(machine.AddFile(Preset(kSsid, true)));
  // Taken before the service exists: its speaker-type watcher holds events while it runs.
  const auto before = machine.Held();
  auto service = MakeService();

  service->SetupConfigFiles();
  service.reset();

  String value;
  EXPECT_FALSE(ReadStringValue(capture_properties, kPresetPathValue, &value)) << Narrow(value);
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("InitRegistry for device ")));
  EXPECT_EQ(before, machine.Held());
}

TEST_F(ProvisioningTest, WithoutComOnTheThreadNothingHappens) {
  AddProvisionable(kEndpoint);
  auto service = MakeService();
  std::thread([&] { service->SetupConfigFiles(); }).join();
  EXPECT_FALSE(PresetValue(kEndpoint));
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("InitRegistry for device ")));
}

// ---- Provisioning after a device arrival ----

class ArrivalTest : public ProvisioningTest {
 protected:
  // Everything of an endpoint but the endpoint itself, so that only its arrival is left. The
  // stream effect is the APO's, so that the file name has no "_81" whatever the system.
  void Prepare(const String& guid, const String& ssid = kSsid) {
    SetString(Properties(guid), Slot(0), TEXT("HDAUDIO\\FUNC_01&SUBSYS_") + ssid);
    SetMarkerDword(guid, 0);
    SetString(FxProperties(guid), kStreamEffectValue, kApoClassId);
  }

  // The preset-registration threads are gone: nobody joins them, and they must not outlive the
  // machine they work on.
  void WaitForProvisioningThreads() {
#ifndef _WIN32
    EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(0, model::GetCounts().module_refs) << "each thread drops its module reference";
#endif
  }
};

// A span in whole milliseconds, as the failure messages show it.
long long Ms(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// The library's texts with the moment each first came, kept while it lives in place of the
// fixture's. A call that sends one of the `slow` texts is held up for `pause`, as a host's
// listener that writes to a slow disk holds up the provisioning it runs in; when each such call
// ended is kept too.
class TimedTrace {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit TimedTrace(std::vector<String> slow = {}, std::chrono::milliseconds pause = {})
      : m_Slow(std::move(slow)), m_Pause(pause) {
    Ostrel::SetTraceListener(&TimedTrace::Receive, this);
  }
  ~TimedTrace() { Ostrel::SetTraceListener(nullptr, nullptr); }
  TimedTrace(const TimedTrace&) = delete;
  TimedTrace& operator=(const TimedTrace&) = delete;

  // When the text came, or nothing.
  std::optional<Time> When(const String& text) const { return Find(m_Times, text); }
  // When the call that sent a slow text returned to the library, or nothing.
  std::optional<Time> Ended(const String& text) const { return Find(m_Ends, text); }

 private:
  std::optional<Time> Find(const std::map<String, Time>& times, const String& text) const {
    std::lock_guard<std::mutex> hold(m_Lock);
    auto found = times.find(text);
    if (found == times.end()) return std::nullopt;
    return found->second;
  }
  static void Receive(const String& text, void* context) {
    auto* self = static_cast<TimedTrace*>(context);
    {
      std::lock_guard<std::mutex> hold(self->m_Lock);
      self->m_Times.emplace(text, std::chrono::steady_clock::now());
    }
    if (std::find(self->m_Slow.begin(), self->m_Slow.end(), text) == self->m_Slow.end()) return;
    std::this_thread::sleep_for(self->m_Pause);
    std::lock_guard<std::mutex> hold(self->m_Lock);
    self->m_Ends.emplace(text, std::chrono::steady_clock::now());
  }
  const std::vector<String> m_Slow;
  const std::chrono::milliseconds m_Pause;
  mutable std::mutex m_Lock;
  std::map<String, Time> m_Times;
  std::map<String, Time> m_Ends;
};

TEST_F(ArrivalTest, AnArrivalFollowedAtOnceByShutdownStillProvisions) {
  Prepare(kEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  String id = machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(callback->WaitForCount(1));
  service->ShutdownNotifications();
  EXPECT_FALSE(PresetValue(kEndpoint)) << "not before its delay";

  EXPECT_TRUE(WaitUntil([&] { return PresetValue(kEndpoint).has_value(); }));
  EXPECT_EQ(Narrow(Preset(kSsid)), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  EXPECT_TRUE(trace.Contains(TEXT("InitRegistry for device ") + id));
  service.reset();  // the release does not wait for provisioning either; it is over already here
  WaitForProvisioningThreads();
}

#ifndef _WIN32
// A preset-registration thread keeps the library loaded while it waits out its delay, so that a
// host may unload the library meanwhile; it lets go when it is done.
TEST_F(ArrivalTest, ThePendingThreadHoldsTheLibraryUntilItIsDone) {
  Prepare(kEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(callback->WaitForCount(1));
  service.reset();
  // Read in this order: a thread that still runs afterwards was running, and holding, before.
  const long held = model::GetCounts().module_refs;
  const bool in_delay = model::GetCounts().running_threads == 1 &&
                        trace.CountStartingWith(TEXT("InitRegistry for device ")) == 0;
  ASSERT_TRUE(in_delay) << "the thread was not in its delay any more";
  EXPECT_EQ(1, held) << "no module reference is held during the delay";
  EXPECT_TRUE(WaitUntil([&] { return PresetValue(kEndpoint) == Preset(kSsid); }));
  WaitForProvisioningThreads();
}
#endif

TEST_F(ArrivalTest, AnArrivalWithoutTheFileWritesNothing) {
  Prepare(kEndpoint, TEXT("0000DEAD"));
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  auto service = MakeService(true);
  machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(callback->WaitForCount(1));
  EXPECT_TRUE(trace.WaitFor(TEXT("Checking preset file path ") + Preset(TEXT("0000DEAD"))));
  WaitForProvisioningThreads();
  EXPECT_EQ(Narrow(kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Set value, error code ")));
}

// Ids of a form the platform never sends: none names an endpoint, so nothing is read or written,
// and the host still hears of each arrival.
TEST_F(ArrivalTest, AnArrivalWithAnIdOfAnotherFormProvisionsNothing) {
  Prepare(kEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  machine.AddRenderEndpoint(kEndpoint);
  auto service = MakeService(true);
  const String ids[] = {TEXT(""), TEXT("no brace at all"), TEXT("0.0.0.00000000"),
                        String(65536, TEXT('x'))};
  for (const String& id : ids) ASSERT_TRUE(machine.AnnounceArrival(id));
  ASSERT_TRUE(callback->WaitForCount(std::size(ids)));
  for (const String& id : ids)
    EXPECT_TRUE(trace.WaitFor(TEXT("InitRegistry for device ") + id)) << Narrow(id.substr(0, 20));
  WaitForProvisioningThreads();
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("Checking preset file path ")));
  EXPECT_FALSE(PresetValue(kEndpoint));
}

// A provisioning that takes long (here the host's listener, which runs inside it, takes 1.5 s
// over its first text) holds up no other arrival: the endpoint that arrived 20 ms after it is
// still provisioned about 600 ms after its own arrival, not once the slow one is done.
TEST_F(ArrivalTest, ASlowProvisioningDoesNotHoldUpTheNextArrival) {
  Prepare(kEndpoint);
  Prepare(kSecondEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  const String first = RenderDeviceId(kEndpoint);
  const String second = RenderDeviceId(kSecondEndpoint);
  TimedTrace timed({TEXT("InitRegistry for device ") + first}, std::chrono::milliseconds(1500));
  // When the platform announced each arrival: the library hears of it no earlier.
  const auto first_announced = std::chrono::steady_clock::now();
  machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto second_announced = std::chrono::steady_clock::now();
  machine.AddRenderEndpoint(kSecondEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());

  EXPECT_TRUE(WaitUntil([&] { return PresetValue(kEndpoint) && PresetValue(kSecondEndpoint); },
                        std::chrono::seconds(10)));
  const auto first_begun = timed.When(TEXT("InitRegistry for device ") + first);
  const auto second_begun = timed.When(TEXT("InitRegistry for device ") + second);
  ASSERT_TRUE(first_begun && second_begun);
  EXPECT_GE(Ms(*first_begun - first_announced), 600);
  EXPECT_GE(Ms(*second_begun - second_announced), 600);
  EXPECT_LT(Ms(*second_begun - second_announced), 1200)
      << "the second arrival waited for the slow provisioning of the first";
  EXPECT_EQ(Narrow(Preset(kSsid)), Narrow(PresetValue(kSecondEndpoint).value_or(TEXT("(none)"))));
  service.reset();
  WaitForProvisioningThreads();
}

// Uses about `bytes` of stack, in frames the compiler probes page by page.
DWORD UseStack(size_t bytes) {
  volatile char block[8 * 1024];
  block[0] = 1;
  block[sizeof(block) - 1] = 2;
  if (bytes <= sizeof(block)) return block[0];
  return UseStack(bytes - sizeof(block)) + block[sizeof(block) - 1];
}

// The host's listener runs inside the provisioning with whatever its runtime needs, and has the
// stack that the process gives its threads: here it takes 256 KiB of it, well within any
// executable's default reservation.
TEST_F(ArrivalTest, AListenerOnAProvisioningThreadHasTheProcesssStack) {
  Prepare(kEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  struct Deep {
    static void Receive(const String& text, void* context) {
      if (text.rfind(TEXT("InitRegistry for device "), 0) != 0) return;
      static_cast<std::atomic<DWORD>*>(context)->store(UseStack(256 * 1024));
    }
  };
  std::atomic<DWORD> used{0};
  Ostrel::SetTraceListener(&Deep::Receive, &used);
  machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  EXPECT_TRUE(WaitUntil([&] { return PresetValue(kEndpoint).has_value(); }));
  Ostrel::SetTraceListener(nullptr, nullptr);
  EXPECT_EQ(1u + 2u * ((256u * 1024 - 1) / (8 * 1024)), used.load()) << "the listener did not run its course";
  service.reset();
  WaitForProvisioningThreads();
}

#ifndef _WIN32
// Threads are started for arrivals that wait, not for the events that give a waiting arrival
// another chance: with nothing queued, the headset watcher's polls and the notifications the
// host does not hear of start none. The model counts every thread the library asks for.
TEST_F(ArrivalTest, PollsAndNotificationsWithNothingQueuedStartNoThread) {
  const String other = machine.AddRenderEndpoint(kSecondEndpoint);
  machine.SetApoEndpoints({{ApoPath(kNoService)}});
  auto service = std::make_unique<Ostrel::AudioNotify>(callback, ApoPath(kNoService), true, true);
  const char kPoll[] = "IZelvarEndpointInfo4::GetHeadsetState";
  ASSERT_TRUE(WaitUntil([&] { return model::CallCount(kPoll) >= 2; })) << "the headset watcher polls";
  const long created = model::CallCount("CreateThread");
  const long polls = model::CallCount(kPoll);
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eConsole, other));
  ASSERT_TRUE(machine.SetEndpointState(other, DEVICE_STATE_DISABLED));
  ASSERT_TRUE(machine.SetEndpointProperty(other, kFormFactorKey, 1));
  ASSERT_TRUE(machine.RemoveEndpoint(other));
  ASSERT_TRUE(machine.WaitForNotifications());
  // The poll after the next one surely began after the count above.
  ASSERT_TRUE(WaitUntil([&] { return model::CallCount(kPoll) >= polls + 4; }));
  EXPECT_EQ(created, model::CallCount("CreateThread")) << "a thread was started with nothing queued";
  service.reset();
  WaitForProvisioningThreads();
}

// An arrival that comes while a worker waits out another's delay is that worker's to take: two
// arrivals 100 ms apart have one thread between them while the first waits.
TEST_F(ArrivalTest, AnArrivalDuringAnothersDelayStartsNoSecondThread) {
  Prepare(kEndpoint);
  Prepare(kSecondEndpoint);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  const long created = model::CallCount("CreateThread");
  Stopwatch since_first;
  machine.AddRenderEndpoint(kEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  machine.AddRenderEndpoint(kSecondEndpoint, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  // The notification has returned, so a thread it started has been asked for already.
  const long during_delay = model::CallCount("CreateThread") - created;
  ASSERT_LT(since_first.Elapsed(), std::chrono::milliseconds(550))
      << "the machine was too slow to look within the first arrival's delay";
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("InitRegistry for device ")));
  EXPECT_EQ(1, during_delay) << "threads asked for while the first arrival waited out its delay";
  EXPECT_TRUE(WaitUntil([&] { return PresetValue(kEndpoint) && PresetValue(kSecondEndpoint); }));
  service.reset();
  WaitForProvisioningThreads();
  EXPECT_LE(model::CallCount("CreateThread") - created, 2) << "threads for two arrivals";
}

// Three provisionings at work hold three threads, the most the library runs: a fourth arrival
// waits for the first of them to end, and is taken then.
TEST_F(ArrivalTest, AFourthArrivalWaitsForTheFirstOfThreeBusyThreads) {
  std::vector<String> guids, slow;
  for (int i = 0; i < 4; ++i) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-5555-5555-5555-555555555555}", 0x9000 + i);
    guids.push_back(String(text, text + std::strlen(text)));
    Prepare(guids.back());
    if (i < 3) slow.push_back(TEXT("InitRegistry for device ") + RenderDeviceId(guids.back()));
  }
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  TimedTrace timed(slow, std::chrono::milliseconds(1000));
  const long threads_before = model::GetCounts().running_threads;
  std::atomic<bool> sampling{true};
  std::atomic<long> most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), model::GetCounts().running_threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (const String& guid : guids) {
    machine.AddRenderEndpoint(guid, DEVICE_STATE_ACTIVE, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_TRUE(WaitUntil([&] {
    for (const String& guid : guids)
      if (PresetValue(guid) != Preset(kSsid)) return false;
    return true;
  }, std::chrono::seconds(10)));
  sampling = false;
  sampler.join();
  EXPECT_LE(most_threads - threads_before, 3) << "the library's provisioning threads are bounded";
  std::optional<TimedTrace::Time> first_end;
  for (const String& text : slow)
    if (auto end = timed.Ended(text); end && (!first_end || *end < *first_end)) first_end = end;
  const auto fourth = timed.When(TEXT("InitRegistry for device ") + RenderDeviceId(guids.back()));
  ASSERT_TRUE(first_end && fourth);
  EXPECT_GE(Ms(*fourth - *first_end), 0) << "a fourth thread provisioned the fourth arrival";
  service.reset();
  WaitForProvisioningThreads();
}
#endif

#ifndef _WIN32
// An arrival that finds no thread to provision it (none can be started) is not lost: it waits in
// the queue until the library's next event starts one, and is provisioned no earlier than 600 ms
// after it came.
class ThreadlessArrivalTest : public ArrivalTest {
 protected:
  std::vector<String> Arriving(int count) {
    std::vector<String> guids;
    for (int i = 0; i < count; ++i) {
      char text[40];
      std::snprintf(text, sizeof(text), "{%08X-1111-2222-3333-444444444444}", 0x7000 + i);
      guids.push_back(String(text, text + std::strlen(text)));
      Prepare(guids.back());
    }
    return guids;
  }

  // Announces each arrival and notes when the host heard of it.
  void Arrive(const std::vector<String>& guids) {
    for (const String& guid : guids) machine.AddRenderEndpoint(guid, DEVICE_STATE_ACTIVE, true);
    ASSERT_TRUE(machine.WaitForNotifications());
  }

  int Provisioned(const std::vector<String>& guids) {
    int written = 0;
    for (const String& guid : guids) written += PresetValue(guid) == Preset(kSsid) ? 1 : 0;
    return written;
  }
};

TEST_F(ThreadlessArrivalTest, AShareOfFailedThreadsLosesNothing) {
  const std::vector<String> guids = Arriving(60);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  TimedTrace timed;
  // Every third thread the library asks for cannot be started.
  for (int n = 1; n <= 3 * static_cast<int>(guids.size()); n += 3)
    model::FailNth("CreateThread", n, ERROR_NOT_ENOUGH_MEMORY);
  // When the platform announced each arrival: the library hears of it no earlier.
  std::map<String, std::chrono::steady_clock::time_point> announced;
  for (const String& guid : guids) {
    announced[RenderDeviceId(guid)] = std::chrono::steady_clock::now();
    machine.AddRenderEndpoint(guid, DEVICE_STATE_ACTIVE, true);
  }
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(guids.size(), callback->Count()) << "the host is told of each arrival";
  EXPECT_TRUE(WaitUntil([&] { return Provisioned(guids) == static_cast<int>(guids.size()); }, std::chrono::seconds(10)));
  model::ClearFaults();
  service.reset();
  WaitForProvisioningThreads();
  EXPECT_EQ(static_cast<int>(guids.size()), Provisioned(guids));
  // Each no earlier than its delay after its arrival.
  for (const auto& [id, when] : announced) {
    auto provisioned = timed.When(TEXT("InitRegistry for device ") + id);
    ASSERT_TRUE(provisioned) << Narrow(id);
    EXPECT_GE(*provisioned - when, std::chrono::milliseconds(600)) << Narrow(id);
  }
}

// Arrivals that came while no thread could be started wait, and the next arrival's start of the
// worker provisions them in the order they came, the oldest first, then itself after its delay.
// Only that one worker can be had, so that the order they are begun in is the order the queue
// gives them out (workers that run side by side may send their first texts in either order).
TEST_F(ThreadlessArrivalTest, ArrivalsWaitForTheNextThreadAndGoInTheirOrder) {
  const std::vector<String> waiting = Arriving(5);
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  model::FailAll("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  // One at a time, each told before the next comes.
  for (const String& guid : waiting) Arrive({guid});
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(0, Provisioned(waiting));
  EXPECT_EQ(waiting.size(), callback->Count()) << "the host is told of each arrival all the same";

  model::ClearFaults();
  for (int n = 2; n <= 8; ++n) model::FailNth("CreateThread", n, ERROR_NOT_ENOUGH_MEMORY);
  const std::vector<String> next = {TEXT("{7FFFFFFF-1111-2222-3333-444444444444}")};
  Prepare(next.front());
  Arrive(next);
  EXPECT_TRUE(WaitUntil([&] { return Provisioned(waiting) + Provisioned(next) == 6; }, std::chrono::seconds(5)));
  model::ClearFaults();
  std::vector<String> order;
  for (const String& text : trace.Texts())
    if (text.rfind(TEXT("InitRegistry for device "), 0) == 0) order.push_back(text.substr(24));
  std::vector<String> expected;
  for (const String& guid : waiting) expected.push_back(RenderDeviceId(guid));
  expected.push_back(RenderDeviceId(next.front()));
  EXPECT_EQ(expected, order) << "not provisioned in the order they came";
  service.reset();
  WaitForProvisioningThreads();
}

TEST_F(ArrivalTest, AStormOfArrivalsProvisionsEveryEndpoint) {
  constexpr int kArrivals = 1000;
  std::vector<String> guids;
  for (int i = 0; i < kArrivals; ++i) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-0000-0000-0000-000000000000}", 0x5000 + i);
    guids.push_back(String(text, text + std::strlen(text)));
    Prepare(guids.back());
  }
  ASSERT_TRUE(machine.AddFile(Preset(kSsid)));
  auto service = MakeService(true);
  // A storm costs the library a few threads, never one per arrival: the model counts the threads
  // that CreateThread started and that still run, the service's own watcher among them while it
  // runs, which is not the storm's.
  const long threads_before = model::GetCounts().running_threads;
  std::atomic<bool> sampling{true};
  std::atomic<long> most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), model::GetCounts().running_threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (const String& guid : guids) machine.AddRenderEndpoint(guid, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(callback->WaitForCount(kArrivals));

  auto written = [&] {
    int count = 0;
    for (const String& guid : guids) count += PresetValue(guid) == Preset(kSsid) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return written() == kArrivals; }, std::chrono::seconds(10)));
  sampling = false;
  sampler.join();
  EXPECT_GE(most_threads, 1);
  EXPECT_LE(most_threads - threads_before, 3) << "the library's provisioning threads are bounded";
  service.reset();
  WaitForProvisioningThreads();
  EXPECT_EQ(kArrivals, written());
  EXPECT_EQ(static_cast<size_t>(kArrivals), trace.CountStartingWith(TEXT("InitRegistry for device ")));
}
#endif

}  // namespace
}  // namespace ostrel_tests
