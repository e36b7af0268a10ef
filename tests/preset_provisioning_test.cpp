// Preset provisioning: SetupConfigFiles and the provisioning after a device arrival write an
// endpoint's preset file path into its device properties when the file exists and the endpoint's
// marker value allows it.
#include <memory>
#include <optional>

#include "tests/support.h"

#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

using ostrel_testing::Machine;

const String kEndpoint = TEXT("{E1E1E1E1-0000-0000-0000-000000000001}");
const String kSecondEndpoint = TEXT("{E2E2E2E2-0000-0000-0000-000000000002}");
const String kNoService = TEXT("{F0F0F0F0-0000-0000-0000-00000000000F}");
const String kSsid = TEXT("103C3059");
const String kHardwareId = TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_103C3059&REV_1001");
const String kOldPath = TEXT("C:\\Old\\presets_OLD.xml");
const String kCaptureRoot = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\");

// Values under Properties are made with names whose sorted order is their creation order, so
// that the walk meets them in the same order on Windows (creation order) and on Wine (by name).
String Slot(int index) { return TEXT("Value") + Ostrel::String(1, static_cast<Ostrel::Char>(TEXT('0') + index)); }

std::vector<BYTE> Bytes(const String& text, bool with_null = true) {
  const BYTE* begin = reinterpret_cast<const BYTE*>(text.c_str());
  return std::vector<BYTE>(begin, begin + (text.size() + (with_null ? 1 : 0)) * sizeof(WCHAR));
}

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
  auto service = MakeService();
  const auto before = machine.Held();
  service->SetupConfigFiles();
  EXPECT_EQ(before, machine.Held());

  const String expected = Preset(kSsid);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadRaw(Properties(kEndpoint), kPresetPathValue, &type, &data));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(Bytes(expected), data) << "the path's characters and exactly one null";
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
  auto service = MakeService();
  const auto before = machine.Held();

  service->SetupConfigFiles();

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

std::vector<BYTE> Text(const String& text, bool with_null = true) { return Bytes(text, with_null); }
std::vector<BYTE> Chars(size_t count) { return Bytes(String(count, TEXT('m'))); }
std::vector<BYTE> Concat(std::vector<BYTE> a, const std::vector<BYTE>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const MarkerCase kMarkerCases[] = {
    {"Missing", std::nullopt, {}, false},
    {"StringWithoutData", REG_SZ, {}, true},
    {"EmptyString", REG_SZ, Text(String()), true},
    {"OneCharacter", REG_SZ, Text(TEXT("1")), true},
    {"ThirtyOneCharacters", REG_SZ, Chars(31), true},
    {"ThirtyTwoCharacters", REG_SZ, Chars(32), false},
    {"FortyCharacters", REG_SZ, Chars(40), false},
    {"NullInsideTheText", REG_SZ, Concat(Text(TEXT("ab")), Text(TEXT("cd"))), true},
    {"NotNullTerminated", REG_SZ, Text(TEXT("abc"), false), false},
    {"OneCharacterWithoutNull", REG_SZ, Text(TEXT("a"), false), false},
    {"OddByteCount", REG_SZ, Concat(Text(TEXT("ab")), {'x'}), false},
    {"ShortOddByteCount", REG_SZ, {'a', 0, 0}, false},
    {"ExpandableShort", REG_EXPAND_SZ, Text(TEXT("%SystemRoot%")), true},
    {"ExpandableEmpty", REG_EXPAND_SZ, Text(String()), true},
    {"ExpandableForty", REG_EXPAND_SZ, Chars(40), false},
    {"ExpandableNotNullTerminated", REG_EXPAND_SZ, Text(TEXT("%x%"), false), false},
    {"Dword0", REG_DWORD, {0, 0, 0, 0}, true},
    {"Dword1", REG_DWORD, {1, 0, 0, 0}, true},
    {"DwordMax", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, true},
    {"Binary4Bytes", REG_BINARY, {1, 0, 0, 0}, false},
    {"BinaryEmpty", REG_BINARY, {}, false},
    {"MultiString", REG_MULTI_SZ, Concat(Text(TEXT("a")), Text(String())), false},
    {"Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
};

class MarkerTest : public ProvisioningTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, DecidesTheWrite) {
  const MarkerCase& c = GetParam();
  AddProvisionable(kEndpoint);
  DeleteValue(Properties(kEndpoint), kMarkerValue);
  if (c.type) SetBytes(Properties(kEndpoint), kMarkerValue, *c.type, c.data);
  SetString(Properties(kEndpoint), kPresetPathValue, kOldPath);
  auto service = MakeService();
  const auto before = machine.Held();

  service->SetupConfigFiles();

  EXPECT_EQ(Narrow(c.writes ? Preset(kSsid) : kOldPath), Narrow(PresetValue(kEndpoint).value_or(TEXT("(none)"))));
  EXPECT_TRUE(trace.Contains(TEXT("Checking preset file path ") + Preset(kSsid)));
  EXPECT_EQ(c.writes ? 1u : 0u, trace.CountStartingWith(TEXT("Set value, error code ")));
  EXPECT_EQ(before, machine.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel_tests
