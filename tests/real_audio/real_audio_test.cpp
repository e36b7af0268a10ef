// The library against a Core Audio that nobody here wrote: Wine's own MMDevAPI, fed by the
// PulseAudio null sinks of scripts/with-pulseaudio, in a prefix where nothing is registered over
// MMDeviceEnumerator. For every render endpoint that Wine's enumerator reports, the library's
// answers are compared with what Wine's enumerator, its property store and its registry say.
//
// What the tests read of Wine, they read where Wine keeps it: the endpoints live in the 64-bit
// registry view (in a WoW64 prefix only there; on 32-bit Windows the view flag is ignored), so
// every registry access of this file names that view, never the library's own choice of view.
//
// Wine 8 fixes its endpoint list when the process starts: it sends no OnDeviceAdded,
// OnDeviceRemoved or OnDeviceStateChanged, so arrivals and removals are not tested here (the
// suite tests them against the project's audio service). It does send OnDefaultDeviceChanged
// when the default it keeps in HKCU\Software\Wine\Drivers\winepulse.drv changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/owners.h"
#include "tests/support.h"

namespace {

using namespace ostrel_tests;
using Ostrel::ComPtr;
using Ostrel::UniqueCoTaskMemString;
using Ostrel::UniqueKey;

// Where Wine's MMDevAPI keeps its endpoints.
constexpr REGSAM kWineView = KEY_WOW64_64KEY;

// PKEY_Device_FriendlyName: Wine names each endpoint after its sink's description.
constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
const String kWinePulseKey = TEXT("Software\\Wine\\Drivers\\winepulse.drv");
const String kMMDeviceEnumeratorServer = kDeviceEnumeratorClassKey + TEXT("\\InprocServer32");

String Upper(String text) {
  for (auto& c : text) c = static_cast<WCHAR>(std::towupper(c));
  return text;
}
String Lower(String text) {
  for (auto& c : text) c = static_cast<WCHAR>(std::towlower(c));
  return text;
}

String Environment(const WCHAR* name) {
  WCHAR value[1024];
  DWORD chars = GetEnvironmentVariableW(name, value, 1024);
  return chars == 0 || chars >= 1024 ? String() : String(value, chars);
}

bool IsWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// ---- The registry where Wine keeps it ----

bool KeyExists(HKEY root, const String& path, REGSAM view) {
  UniqueKey key;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS;
}

// Every REG_SZ value of a key, as (name, text).
std::vector<std::pair<String, String>> WineStrings(const String& path) {
  std::vector<std::pair<String, String>> strings;
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | kWineView, key.put()) !=
      ERROR_SUCCESS)
    return strings;
  for (DWORD index = 0; index < 1000; ++index) {
    WCHAR name[256];
    DWORD name_chars = 256;
    WCHAR data[1024] = {};
    DWORD bytes = sizeof(data) - sizeof(WCHAR), type = 0;
    LSTATUS status = RegEnumValueW(key.get(), index, name, &name_chars, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &bytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS && type == REG_SZ) strings.push_back({String(name, name_chars), String(data)});
  }
  return strings;
}

// Writes values in Wine's view, creating keys as needed, and puts back what was there before.
class Planted {
 public:
  ~Planted() { Undo(); }

  void Dword(const String& path, const String& name, DWORD value) {
    Raw(path, name, REG_DWORD, &value, sizeof(value));
  }
  void Text(const String& path, const String& name, const String& value) {
    Raw(path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  }
  // A key of the test's own, which Wine does not make (an endpoint's FxProperties).
  static void DeleteKey(const String& path) { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), kWineView, 0); }

  void Undo() {
    for (auto value = m_Values.rbegin(); value != m_Values.rend(); ++value) {
      UniqueKey key;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, value->path.c_str(), 0, KEY_SET_VALUE | kWineView, key.put()) !=
          ERROR_SUCCESS)
        continue;
      if (value->existed)
        RegSetValueExW(key.get(), value->name.c_str(), 0, value->type, value->data.data(),
                       static_cast<DWORD>(value->data.size()));
      else
        RegDeleteValueW(key.get(), value->name.c_str());
    }
    for (auto key = m_Keys.rbegin(); key != m_Keys.rend(); ++key) DeleteKey(*key);
    m_Values.clear();
    m_Keys.clear();
  }

 private:
  struct Before {
    String path, name;
    bool existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
  };

  void Raw(const String& path, const String& name, DWORD type, const void* data, DWORD bytes) {
    UniqueKey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                             KEY_QUERY_VALUE | KEY_SET_VALUE | kWineView, nullptr,
                                             key.put(), &disposition))
        << Narrow(path);
    Before before;
    before.path = path;
    before.name = name;
    BYTE old[1024];
    DWORD old_bytes = sizeof(old);
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &before.type, old, &old_bytes) == ERROR_SUCCESS) {
      before.existed = true;
      before.data.assign(old, old + old_bytes);
    }
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), name.c_str(), 0, type,
                                            static_cast<const BYTE*>(data), bytes));
    if (disposition == REG_CREATED_NEW_KEY) m_Keys.push_back(path);
    m_Values.push_back(std::move(before));
  }

  std::vector<Before> m_Values;
  std::vector<String> m_Keys;
};

// ---- What Wine's enumerator reports ----

struct Endpoint {
  String id;    // "{0.0.0.00000000}.{GUID}"
  String guid;  // "{GUID}"
  String name;  // the friendly name
  DWORD state = 0;
};

String IdOf(IMMDevice* device) {
  UniqueCoTaskMemString id;
  if (FAILED(device->GetId(id.put())) || !id) return String();
  return String(id.get());
}

String GuidOf(const String& id) {
  size_t brace = id.rfind(TEXT('{'));
  return brace == String::npos ? String() : id.substr(brace);
}

class RealAudioTest : public testing::Test {
 protected:
  void SetUp() override {
    if (Environment(TEXT("PULSE_SERVER")).empty())
      GTEST_SKIP() << "needs a PulseAudio daemon of the run's own: these tests run in the real-audio "
                      "stage of scripts/test-all, through scripts/with-pulseaudio";
    // Wine's own enumerator, not the project's audio service.
    WCHAR server[MAX_PATH] = {};
    LONG bytes = sizeof(server);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(HKEY_CLASSES_ROOT, kMMDeviceEnumeratorServer.c_str(), server, &bytes));
    ASSERT_NE(String::npos, Lower(server).find(TEXT("mmdevapi.dll"))) << Narrow(server);

    ASSERT_EQ(S_OK, CoCreateInstance(kDeviceEnumeratorClassId, nullptr, CLSCTX_ALL,
                                     kDeviceEnumeratorId, m_Enumerator.put_void()));
    ComPtr<IMMDeviceCollection> devices;
    ASSERT_EQ(S_OK, m_Enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, devices.put()));
    UINT count = 0;
    ASSERT_EQ(S_OK, devices->GetCount(&count));
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      ASSERT_EQ(S_OK, devices->Item(i, device.put()));
      Endpoint endpoint;
      endpoint.id = IdOf(device.get());
      endpoint.guid = GuidOf(endpoint.id);
      ASSERT_EQ(S_OK, device->GetState(&endpoint.state));
      ComPtr<IPropertyStore> store;
      ASSERT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
      Ostrel::UniquePropVariant name;
      if (SUCCEEDED(store->GetValue(kFriendlyNameKey, name.get())) && (*name).vt == VT_LPWSTR)
        endpoint.name = (*name).pwszVal;
      m_Endpoints.push_back(endpoint);
    }
    // One endpoint per sink the daemon has, whatever else Wine adds.
    String sinks = Environment(TEXT("OSTREL_PULSE_SINKS"));
    ASSERT_FALSE(sinks.empty()) << "scripts/with-pulseaudio names the sinks it loaded";
    for (size_t at = 0; at < sinks.size();) {
      size_t end = std::min(sinks.find(TEXT(';'), at), sinks.size());
      String sink = sinks.substr(at, end - at);
      String description = sink.substr(sink.find(TEXT('=')) + 1);
      EXPECT_TRUE(std::any_of(m_Endpoints.begin(), m_Endpoints.end(),
                              [&](const Endpoint& e) { return e.name == description; }))
          << "Wine lists no endpoint named " << Narrow(description);
      at = end + 1;
    }
    ASSERT_FALSE(m_Endpoints.empty());
  }

  FormFactor LibraryFormFactor(const String& id) {
    Ostrel::AudioSupport support;
    return support.GetEndpointFormFactor(id);
  }

  // Wine's property store's form factor for the endpoint: it reads the registry on every call.
  bool WineFormFactor(const String& id, DWORD* value) {
    ComPtr<IMMDevice> device;
    ComPtr<IPropertyStore> store;
    Ostrel::UniquePropVariant form_factor;
    if (m_Enumerator->GetDevice(id.c_str(), device.put()) != S_OK ||
        device->OpenPropertyStore(STGM_READ, store.put()) != S_OK ||
        store->GetValue(kFormFactorKey, form_factor.get()) != S_OK || (*form_factor).vt != VT_UI4)
      return false;
    *value = (*form_factor).ulVal;
    return true;
  }

  String WineDefault(ERole role) {
    ComPtr<IMMDevice> device;
    if (m_Enumerator->GetDefaultAudioEndpoint(eRender, role, device.put()) != S_OK || !device) return String();
    return IdOf(device.get());
  }

  ComScope m_Com;
  ComPtr<IMMDeviceEnumerator> m_Enumerator;
  std::vector<Endpoint> m_Endpoints;
  Planted m_Planted;
};

// The ground the other tests stand on: each endpoint Wine reports has its key where Wine keeps it,
// with the state the enumerator reports, and under WoW64 that key is out of the default view.
TEST_F(RealAudioTest, WineKeepsEachEndpointInTheNativeRegistryView) {
  const bool wow64 = IsWow64();
  RecordProperty("wow64", wow64 ? "yes" : "no");
  for (const Endpoint& endpoint : m_Endpoints) {
    SCOPED_TRACE(Narrow(endpoint.id) + " " + Narrow(endpoint.name));
    EXPECT_EQ(0u, endpoint.id.find(TEXT("{0.0.0.00000000}.{")));
    DWORD state = 0;
    ASSERT_TRUE(ostrel_testing::ReadDwordInView(HKEY_LOCAL_MACHINE, EndpointKey(endpoint.guid),
                                                TEXT("DeviceState"), &state, kWineView));
    EXPECT_EQ(endpoint.state, state);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Properties(endpoint.guid), kWineView));
    // What a 32-bit program sees without asking for the native view: nothing under WoW64, the
    // one view on 32-bit Windows.
    EXPECT_EQ(!wow64, KeyExists(HKEY_LOCAL_MACHINE, EndpointKey(endpoint.guid), 0));
  }
}

// The library's form factor against Wine's property store and the driver flags planted in the
// endpoint's FxProperties. Wine writes the form factor (Speakers) anew when a process starts its
// enumerator, so each case sets it afterwards, and the store is asked what it says now.
TEST_F(RealAudioTest, FormFactorAgreesWithWinesPropertyStoreAndTheDriverFlags) {
  struct Flag {
    const String* name;
    DWORD value;
  };
  struct Case {
    const char* what;
    DWORD form_factor;  // the endpoint's form-factor property (1 Speakers, 2 LineLevel, 3, 5, ...)
    std::vector<Flag> flags;
    FormFactor expected;
  };
  const std::vector<Case> cases = {
      {"speakers", 1, {}, Ostrel::kFF_InternalSpeakers},
      {"headphones", 3, {}, Ostrel::kFF_Headphones},
      {"headset, whatever the driver says", 5, {{&kInternalMode, 1}}, Ostrel::kFF_Headphones},
      {"speakers the driver calls external", 1, {{&kInternalMode, 0}}, Ostrel::kFF_ExternalSpeakers},
      {"speakers the driver calls internal", 1, {{&kInternalMode, 1}}, Ostrel::kFF_InternalSpeakers},
      {"speakers in the driver's headphone mode", 1, {{&kHeadphoneMode, 1}, {&kInternalMode, 1}},
       Ostrel::kFF_Headphones},
      {"line level redirected to headphones", 2, {{&kHeadphoneMode, 0}, {&kRedirectHeadphone, 1}},
       Ostrel::kFF_Headphones},
  };
  for (const Case& c : cases) {
    for (const Endpoint& endpoint : m_Endpoints) {
      SCOPED_TRACE(std::string(c.what) + ": " + Narrow(endpoint.id));
      m_Planted.DeleteKey(FxProperties(endpoint.guid));
      m_Planted.Dword(Properties(endpoint.guid), kFormFactorValue, c.form_factor);
      for (const Flag& flag : c.flags) m_Planted.Dword(FxProperties(endpoint.guid), *flag.name, flag.value);
      DWORD wine_says = 0;
      ASSERT_TRUE(WineFormFactor(endpoint.id, &wine_says));
      ASSERT_EQ(c.form_factor, wine_says);
      EXPECT_EQ(c.expected, LibraryFormFactor(endpoint.id));
      m_Planted.Undo();
    }
  }
}

// An id that Wine's enumerator does not know: only the driver flags of the key it names decide.
TEST_F(RealAudioTest, FormFactorOfAnIdWineDoesNotKnowComesFromTheDriverFlagsAlone) {
  const String guid = TEXT("{5B2C0D7E-0A41-4C55-9E0B-7F1D2C3B4A59}");
  const String id = RenderDeviceId(guid);
  ComPtr<IMMDevice> device;
  EXPECT_NE(S_OK, m_Enumerator->GetDevice(id.c_str(), device.put()));
  EXPECT_EQ(Ostrel::kFF_NumFormFactors, LibraryFormFactor(id));
  m_Planted.Dword(FxProperties(guid), kInternalMode, 0);
  EXPECT_EQ(Ostrel::kFF_ExternalSpeakers, LibraryFormFactor(id));
}

// IsDefaultEndpoint against Wine's default render endpoint of the console role.
TEST_F(RealAudioTest, IsDefaultEndpointAgreesWithWinesDefault) {
  const String console = WineDefault(eConsole);
  ASSERT_FALSE(console.empty()) << "Wine reports no default render endpoint";
  auto host = std::make_shared<RecordingCallback>();
  Ostrel::AudioNotify service(host, ApoPath(m_Endpoints.front().guid), false, false);
  int defaults = 0;
  for (const Endpoint& endpoint : m_Endpoints) {
    SCOPED_TRACE(Narrow(endpoint.id));
    const int expected = Upper(endpoint.guid) == Upper(GuidOf(console)) ? 1 : 0;
    defaults += expected;
    EXPECT_EQ(expected, service.IsDefaultEndpoint(endpoint.guid));
    EXPECT_EQ(expected, service.IsDefaultEndpoint(Lower(endpoint.guid)));
    EXPECT_EQ(0, service.IsDefaultEndpoint(endpoint.id));  // the whole id is not a GUID
  }
  EXPECT_EQ(1, defaults) << "the default is one of the endpoints Wine lists";
  service.Dispose();
}

// GetEndpointGuidFromAPOEndpoint against the render endpoint list as Wine keeps it: Wine's
// endpoints carry no APO settings path, so each one's is the APO's default place; a path planted
// in one endpoint's Properties names that endpoint instead.
TEST_F(RealAudioTest, EndpointGuidFromApoPathAgreesWithTheRegistry) {
  Ostrel::AudioSupport support;
  for (const Endpoint& endpoint : m_Endpoints) {
    SCOPED_TRACE(Narrow(endpoint.id));
    for (const auto& value : WineStrings(Properties(endpoint.guid)))
      ASSERT_NE(Upper(kApoPathValue), Upper(value.first)) << "Wine gave the endpoint an APO settings path";
    EXPECT_EQ(Narrow(endpoint.guid), Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(endpoint.guid))));
    EXPECT_EQ(Narrow(endpoint.guid),
              Narrow(support.GetEndpointGuidFromAPOEndpoint(Lower(ApoPath(endpoint.guid)))));
  }
  const Endpoint& planted = m_Endpoints.back();
  const String path = kApoRoot + TEXT("\\Planted\\Output");
  m_Planted.Text(Properties(planted.guid), kApoPathValue, path);
  EXPECT_EQ(Narrow(planted.guid), Narrow(support.GetEndpointGuidFromAPOEndpoint(path)));
  EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(planted.guid))));
  EXPECT_EQ("", Narrow(support.GetEndpointGuidFromAPOEndpoint(kApoRoot + TEXT("\\{NoSuchEndpoint}"))));
  support.Dispose();
}

// IsVendorID against the plain strings of Wine's endpoint properties: none of Wine's own names a
// codec vendor; a hardware id planted in one endpoint's Properties is found, in either case.
TEST_F(RealAudioTest, IsVendorIdSeesAHardwareIdPlantedWhereWineKeepsProperties) {
  const String vendor = TEXT("VEN_14F1");
  for (const Endpoint& endpoint : m_Endpoints)
    for (const auto& value : WineStrings(Properties(endpoint.guid)))
      ASSERT_EQ(String::npos, Upper(value.second).find(vendor)) << Narrow(value.second);
  {
    Ostrel::AudioSupport support;
    EXPECT_FALSE(support.IsVendorID(ApoPath(m_Endpoints.front().guid), vendor));
    support.Dispose();
  }
  const Endpoint& planted = m_Endpoints.back();
  m_Planted.Text(Properties(planted.guid), kHardwareIdValue,
                 TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211&REV_1000"));
  Ostrel::AudioSupport support;  // a fresh cache
  EXPECT_TRUE(support.IsVendorID(ApoPath(planted.guid), vendor));
  EXPECT_TRUE(support.IsVendorID(ApoPath(planted.guid), Lower(vendor)));
  EXPECT_FALSE(support.IsVendorID(ApoPath(planted.guid), TEXT("VEN_111D")));
  support.Dispose();
}

// The speaker-type watcher of a service for a real endpoint watches the driver flags in that
// endpoint's FxProperties where Wine keeps the endpoint, and tells the host when they change.
TEST_F(RealAudioTest, SpeakerTypeWatcherSeesTheDriverFlagsOfARealEndpoint) {
  const Endpoint& endpoint = m_Endpoints.back();
  m_Planted.Dword(FxProperties(endpoint.guid), kInternalMode, 1);
  auto host = std::make_shared<RecordingCallback>();
  TraceRecorder trace;
  Ostrel::AudioNotify service(host, ApoPath(endpoint.guid), false, false);
  // The watcher has read the flags once it says so; only a change after that is told.
  ASSERT_TRUE(trace.WaitFor(TEXT("Read speaker type: 0"))) << "the watcher did not read the driver flags";
  m_Planted.Dword(FxProperties(endpoint.guid), kHeadphoneMode, 1);
  ASSERT_TRUE(host->WaitForCount(1)) << "the host heard nothing of the headphone flag";
  service.Dispose();
  const std::vector<Call> expected = {SpeakerTypeCall(ApoPath(endpoint.guid), Ostrel::kFF_Headphones)};
  EXPECT_EQ(expected, host->Calls());
}

// Wine 8 tells its clients of a new default when the DefaultOutput value under its PulseAudio
// driver's key changes; the library passes that on to the host, and IsDefaultEndpoint follows.
TEST_F(RealAudioTest, DefaultDeviceChangedReachesTheHostWhenWinesDefaultOutputChanges) {
  ASSERT_GE(m_Endpoints.size(), 3u) << "two endpoints besides the default";
  const String before = WineDefault(eConsole);
  std::vector<const Endpoint*> others;
  for (const Endpoint& endpoint : m_Endpoints)
    if (endpoint.id != before) others.push_back(&endpoint);
  ASSERT_GE(others.size(), 2u);

  auto host = std::make_shared<RecordingCallback>();
  Ostrel::AudioNotify service(host, ApoPath(m_Endpoints.front().guid), true, false);
  UniqueKey driver;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kWinePulseKey.c_str(), 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, driver.put(), nullptr));
  // Wine's notification thread arms its watch of that key some time after the first client
  // registered; a write before that goes unseen. So the test writes until the host hears of it, a
  // bounded number of times, alternating two endpoints so that every write is a change.
  const Endpoint* heard = nullptr;
  std::set<String> written;
  for (int attempt = 0; attempt < 10 && heard == nullptr; ++attempt) {
    const Endpoint* target = others[attempt % 2];
    written.insert(target->id);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(driver.get(), TEXT("DefaultOutput"), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(target->id.c_str()),
                                            static_cast<DWORD>((target->id.size() + 1) * sizeof(WCHAR))));
    auto names_target = [&] {
      for (const Call& call : host->Calls())
        if (call.text == target->id) return true;
      return false;
    };
    if (WaitUntil(names_target, std::chrono::milliseconds(1000))) heard = target;
  }
  ASSERT_NE(nullptr, heard) << "the host never heard of a new default";
  // Wine reports the console and the multimedia role, one call each.
  auto count_heard = [&] {
    size_t count = 0;
    for (const Call& call : host->Calls()) count += call.text == heard->id;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return count_heard() >= 2; }));
  for (const Call& call : host->Calls()) {
    SCOPED_TRACE(testing::PrintToString(call));
    EXPECT_EQ("DefaultDeviceChanged", call.name);  // and no arrival: Wine 8 sends none
    EXPECT_EQ(1u, written.count(call.text));
    EXPECT_NE(GetCurrentThreadId(), call.thread);
  }
  EXPECT_EQ(Narrow(heard->id), Narrow(WineDefault(eConsole)));
  EXPECT_EQ(1, service.IsDefaultEndpoint(heard->guid));
  EXPECT_EQ(0, service.IsDefaultEndpoint(GuidOf(before)));
  service.Dispose();
  RegDeleteValueW(driver.get(), TEXT("DefaultOutput"));
}

// The example host run against the same machine names every endpoint Wine lists.
TEST_F(RealAudioTest, MonitorListsTheRealEndpoints) {
  WCHAR self[MAX_PATH] = {};
  DWORD chars = GetModuleFileNameW(nullptr, self, MAX_PATH);
  String program(self, chars);
  program = program.substr(0, program.find_last_of(TEXT("\\/")) + 1) + TEXT("ostrel-monitor.exe");
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no ostrel-monitor.exe beside the test program (built with OSTREL_BUILD_EXAMPLES)";

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  Ostrel::UniqueHandle reader(read_end), writer(write_end);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  String command = TEXT("\"") + program + TEXT("\" --duration 2");
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process))
      << GetLastError();
  Ostrel::UniqueHandle child(process.hProcess), child_thread(process.hThread);
  writer.reset();  // the child holds the only write end now: the pipe ends when it does

  // Read on another thread, so that a child that never ends is bounded by the wait below.
  std::string out;
  std::thread drain([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  });
  const DWORD waited = WaitForSingleObject(child.get(), 60000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(child.get(), 99);
  drain.join();
  ASSERT_EQ(WAIT_OBJECT_0, waited) << "ostrel-monitor --duration 2 did not end in a minute:\n" << out;
  DWORD status = 1;
  GetExitCodeProcess(child.get(), &status);
  EXPECT_EQ(0u, status) << out;
  std::string upper = out;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Endpoint& endpoint : m_Endpoints)
    EXPECT_NE(std::string::npos, upper.find(Narrow(Upper(endpoint.guid))))
        << "ostrel-monitor does not name " << Narrow(endpoint.id) << " (" << Narrow(endpoint.name)
        << "):\n" << out;
}

}  // namespace
