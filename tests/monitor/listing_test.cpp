// The listing's preset path is the one the library writes: for each thing that decides it (the
// subsystem id's property, the FxProperties key, the system's version, the stream effect, the APO
// server's product version), the monitor's reading and the library's own provisioning, on the
// same machine, agree. On the model and under Wine.
#include <gtest/gtest.h>

#include <memory>

#include "common/owners.h"
#include "ostrel/Ostrel.h"
#include "preset.h"
#include "recorder.h"
#include "registry.h"
#include "scenario.h"
#include "testing/com_scope.h"
#include "testing/machine.h"
#include "testing/native_view.h"

namespace ostrel_monitor {
namespace {

using ostrel_testing::TextBytes;
using ostrel_testing::names::FxProperties;
using ostrel_testing::names::kApoClassId;
using ostrel_testing::names::kApoServerKey;
using ostrel_testing::names::kHardwareIdValue;
using ostrel_testing::names::kMarkerValue;
using ostrel_testing::names::kStreamEffectValue;

const String kGuid = TEXT("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}");

struct Quiet : Ostrel::NotificationCallback {
  void DefaultDeviceChanged(const Ostrel::String&) override {}
  void SpeakerTypeChangedInRegistry(const Ostrel::String&, Ostrel::FormFactor) override {}
  void DeviceAdded(const Ostrel::String&) override {}
};

void Set(HKEY root, const String& path, const String& name, DWORD type, const std::vector<BYTE>& data) {
  ASSERT_EQ(ostrel_testing::SetValueInView(root, path, name, type, data.data(), static_cast<DWORD>(data.size()),
                                           kAudioView),
            ERROR_SUCCESS);
}

// kUnderProgramFiles: 3.0, registered as "%ProgramFiles%\\...", in the folder where the audio
// engine finds it; a 3.1 namesake in the 32-bit programs' folder where there is one.
enum class Server { kNone, kVersion30, kVersion31, kUnderProgramFiles };

struct Case {
  const char* what;
  bool windows61;     // the system is Windows 6.1 (model only)
  bool fx_key;        // the endpoint has an FxProperties key
  bool apo_effect;    // its stream effect is the APO's own class
  Server server;      // the registered APO server
  const char* ssid;   // what the hardware id property carries; null: no "SUBSYS_"
  bool expand_first;  // a REG_EXPAND_SZ with another SUBSYS_ comes first (passed over)
  bool long_first;    // a REG_SZ of 300 characters comes first (ends the walk)
  const char* expected;  // the file name on the model, or null for no SSID
  bool deny_fx = false;  // the FxProperties key's security denies the library's read
};

// The value of one of the process's environment variables, or empty text.
String Variable(const WCHAR* name) {
  WCHAR value[MAX_PATH] = {};
  const DWORD chars = GetEnvironmentVariableW(name, value, MAX_PATH);
  return chars == 0 || chars >= MAX_PATH ? String() : String(value, chars);
}

TEST(MonitorPresetTest, ThePathIsTheOneTheLibraryWrites) {
  const Case cases[] = {
      {"none of the three tests holds", false, true, false, Server::kNone, "SUBSYS_17AA3801&REV", false, false, "presets_17AA3801_81.xml"},
      {"Windows 6.1", true, true, false, Server::kNone, "SUBSYS_17AA3801&REV", false, false, "presets_17AA3801.xml"},
      {"no FxProperties", false, false, false, Server::kNone, "SUBSYS_17AA3801&REV", false, false, "presets_17AA3801.xml"},
      {"the APO is the stream effect", false, true, true, Server::kNone, "SUBSYS_17AA3801", false, false, "presets_17AA3801.xml"},
      {"an APO server 3.0", false, true, false, Server::kVersion30, "SUBSYS_17AA3801", false, false, "presets_17AA3801.xml"},
      {"an APO server 3.1", false, true, false, Server::kVersion31, "SUBSYS_17AA3801", false, false, "presets_17AA3801_81.xml"},
      {"lower case", false, true, false, Server::kNone, "subsys_0d8c0014&rev", false, false, "presets_0D8C0014_81.xml"},
      {"an expandable string first", false, true, false, Server::kNone, "SUBSYS_0D8C0014", true, false, "presets_0D8C0014_81.xml"},
      {"a long value first", false, true, false, Server::kNone, "SUBSYS_0D8C0014", false, true, nullptr},
      {"no SUBSYS_", false, true, false, Server::kNone, nullptr, false, false, nullptr},
      {"too short an id", false, true, false, Server::kNone, "SUBSYS_0D8C", false, false, nullptr},
      {"an id that names another folder", false, true, false, Server::kNone, "SUBSYS_..\\..\\AB", false, false, nullptr},
      {"an APO server under %ProgramFiles%", false, true, false, Server::kUnderProgramFiles, "SUBSYS_17AA3801", false, false,
       "presets_17AA3801.xml"},
      // No answer: the library leaves the endpoint as it is, and the listing names no file.
      {"an FxProperties key that cannot be read", false, true, false, Server::kNone, "SUBSYS_17AA3801", false, false,
       nullptr, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ostrel_testing::Machine machine;
    if (test.windows61 && !machine.SetOsVersion(6, 1, 1, 0)) continue;  // Windows answers as it is
    if (!test.windows61) machine.SetOsVersion(10, 0);
    ASSERT_FALSE(machine.AddRenderEndpoint(kGuid).empty());
    if (!test.fx_key) {
      const Key render = OpenKey(HKEY_LOCAL_MACHINE, EndpointKey(kGuid), KEY_ALL_ACCESS);
      ASSERT_TRUE(render);
      ASSERT_EQ(RegDeleteKeyExW(render.get(), TEXT("FxProperties"), kAudioView, 0), ERROR_SUCCESS);
    }
    if (test.apo_effect) Set(HKEY_LOCAL_MACHINE, FxProperties(kGuid), kStreamEffectValue, REG_SZ, TextBytes(kApoClassId));
    if (test.deny_fx) {
      ASSERT_TRUE(machine.DenyKeyAccess(HKEY_LOCAL_MACHINE, FxProperties(kGuid), KEY_QUERY_VALUE));
    }
    if (test.server == Server::kUnderProgramFiles) {
      String native = Variable(TEXT("ProgramW6432"));
      if (native.empty()) native = Variable(TEXT("ProgramFiles"));
      const String x86 = Variable(TEXT("ProgramFiles(x86)"));
      const String tail = TEXT("\\Zelvar Labs\\APO\\ZelvarApo.dll");
      ASSERT_FALSE(native.empty());
      ASSERT_TRUE(machine.AddServerFile(native + tail, true, 3, 0, 77, 5));
      if (!x86.empty() && x86 != native) {
        ASSERT_TRUE(machine.AddServerFile(x86 + tail, true, 3, 1, 0, 0));
      }
      Set(HKEY_CLASSES_ROOT, kApoServerKey + TEXT("\\InprocServer32"), String(), REG_EXPAND_SZ,
          TextBytes(TEXT("%ProgramFiles%") + tail));
    } else if (test.server != Server::kNone) {
      const String server = TEXT("C:\\Program Files\\Zelvar Labs\\APO\\ZelvarApo.dll");
      ASSERT_TRUE(machine.AddServerFile(server, true, 3, test.server == Server::kVersion30 ? 0 : 1,
                                        test.server == Server::kVersion30 ? 77 : 0, test.server == Server::kVersion30 ? 5 : 0));
      Set(HKEY_CLASSES_ROOT, kApoServerKey + TEXT("\\InprocServer32"), String(), REG_SZ, TextBytes(server));
    }
    if (test.expand_first)
      Set(HKEY_LOCAL_MACHINE, Properties(kGuid), TEXT("{00000000-0000-0000-0000-000000000001},1"), REG_EXPAND_SZ,
          TextBytes(TEXT("SUBSYS_FFFFFFFF")));
    if (test.long_first)
      Set(HKEY_LOCAL_MACHINE, Properties(kGuid), TEXT("{00000000-0000-0000-0000-000000000001},2"), REG_SZ,
          TextBytes(String(300, 'x')));
    const std::string hardware_id = std::string("HDAUDIO\\FUNC_01&VEN_14F1&") + (test.ssid ? test.ssid : "DEV_50F4");
    Set(HKEY_LOCAL_MACHINE, Properties(kGuid), kHardwareIdValue, REG_SZ, TextBytes(Widen(hardware_id)));
    Set(HKEY_LOCAL_MACHINE, Properties(kGuid), kMarkerValue, REG_DWORD, {1, 0, 0, 0});
    // Both names of the file are there: the library writes the one it works out.
    const String folder = machine.CommonAppData() + TEXT("\\Zelvar Labs\\APO\\");
    for (const char* name : {"presets_17AA3801.xml", "presets_17AA3801_81.xml", "presets_0D8C0014.xml",
                             "presets_0D8C0014_81.xml"})
      ASSERT_TRUE(machine.AddFile(folder + Widen(name)));

    const PresetReading before = ReadPreset(kGuid);
    String written;
    {
      ostrel_testing::ComScope com;
      Ostrel::AudioNotify service(std::make_shared<Quiet>(), ApoPath(kGuid), false, false);
      service.SetupConfigFiles();
      service.Dispose();
    }
    const bool wrote = ReadString(HKEY_LOCAL_MACHINE, Properties(kGuid), kPresetPathValue.c_str(), &written);
    EXPECT_EQ(before.ssid.has_value() && before.undecided.empty(), wrote);
    EXPECT_EQ(test.deny_fx, !before.undecided.empty()) << Narrow(before.undecided);
    EXPECT_FALSE(before.written.has_value());
    if (!wrote) continue;
    EXPECT_EQ(Narrow(before.path), Narrow(written));
    EXPECT_TRUE(before.file_exists);
    EXPECT_TRUE(before.marker_allows);
    if (ostrel_testing::Machine::IsModel() && test.expected) {
      EXPECT_EQ(Narrow(before.path), Narrow(folder) + test.expected);
    }
    const PresetReading after = ReadPreset(kGuid);
    ASSERT_TRUE(after.written.has_value());
    EXPECT_EQ(Narrow(*after.written), Narrow(after.path));
  }
}

// A text that the recorder writes in double quotes reads back as itself.
TEST(MonitorRecorderTest, QuotedTextsReadBackAsThemselves) {
  for (const String& text : {String(TEXT("plain")), String(TEXT("C:\\path\\")), String(TEXT("a \"quote\" inside")),
                             String(TEXT("\\\\server\\share")), String(TEXT("ends in \\")), String(TEXT("\\\"")),
                             String(TEXT("# not a comment")), String(TEXT("tab\there"))}) {
    const std::string line = "1 set \"HKLM\\SOFTWARE\\Zelvar Labs\\APO\" " + ScenarioQuoted(TEXT("name")) + " " +
                             ScenarioQuoted(text);
    std::vector<Event> events;
    ScenarioError error;
    ASSERT_TRUE(ParseScenario(line, &events, &error)) << line << ": " << error.message;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Narrow(events[0].text), Narrow(text)) << line;
  }
}

}  // namespace
}  // namespace ostrel_monitor
