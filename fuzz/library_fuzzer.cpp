// The library over hostile registry content: each input describes a machine of the model (render
// endpoints whose values are of every type, with odd or missing terminators, data up to 70 000
// characters, binary where text is expected, DWORDs of 0 to 8 bytes; the APO's keys, the codec's
// state and the APO component's server registration; defaults, files and the component's own
// endpoints), and then what a host does on it: every query of AudioSupport and AudioNotify,
// SetupConfigFiles, services started with both switches and stopped, while the machine changes
// under them (watched values rewritten with wrong types, keys deleted, defaults changed,
// arrivals announced).
//
// The machine's clock runs a thousand times faster than real time, so that the services' fixed
// pauses (the headset watcher's 600 ms start, its 300 ms poll, an arrival's 600 ms delay) pass
// within each input.
//
// Besides a crash, a sanitizer report, something left open (the machine fixture's report) or a
// call the model does not implement, a finding is an answer outside its range and a host call
// that breaks what the library promises its host (testing/contract_host.h: a call once Dispose
// has returned, on the host's own thread, or with arguments the contract rules out).
//
// Known limits of the model that are not findings: it keeps no alternate data streams and no UNC
// paths (which a hostile server registration or hardware id makes the file functions meet). Each
// answers as a failed call, which the library handles as it handles any failure; only these
// messages are let through.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ostrel/Ostrel.h"
#include "platform/model/model.h"
#include "platform/win32.h"
#include "testing/audio/audio_endpoints.h"
#include "testing/com_scope.h"
#include "testing/contract_host.h"
#include "testing/machine.h"
#include "testing/names.h"
#include "testing/native_view.h"
#include "testing/text.h"

namespace {

using ostrel_fuzz::Finding;
using ostrel_fuzz::Require;
using String = std::basic_string<WCHAR>;
using Bytes = std::vector<BYTE>;
using ostrel_testing::Narrow;
// The registry's keys and an endpoint's keys and ids, as testing/names.h spells them.
namespace names = ostrel_testing::names;

constexpr unsigned kClockRate = 1000;
constexpr size_t kMostChars = 70000;  // the longest text a value holds
constexpr int kMostSteps = 48;

String W(const char* text) { return String(text, text + std::char_traits<char>::length(text)); }

// Endpoint key names: three endpoints, one of them spelt in small letters too, and names that are
// no GUID at all.
std::vector<String> EndpointNames() {
  return {W("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"), W("{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"),
          W("{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}"), W("{5c2e4c1a-8d0b-4f3e-9a61-2b7c0d1e3f41}"),
          W("{not a guid}"),                           W("{0.0.0.00000000}.{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}"),
          W("{") + String(253, 'A') + W("}"),          W("x")};
}
constexpr size_t kValidEndpoints = 3;  // the first three are GUIDs the audio service lists

// Texts that mean something to the library, as values, paths and query arguments.
std::vector<String> Texts() {
  return {W("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000"),
          W("HDAUDIO\\FUNC_01&VEN_111D&DEV_76E7&SUBSYS_103C3388&REV_1000"),
          W("USB\\VID_0D8C&PID_0014&SUBSYS_0D8C0014&REV_0100"),
          W("SUBSYS_"),
          W("subsys_1234"),
          W("SUBSYS_AB:CD\\EF*G"),
          W("VEN_14F1"),
          W("ven_111d"),
          W("Software\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"),
          W("Software\\Zelvar Labs\\APO\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"),
          W("SOFTWARE\\ZELVAR LABS\\APO\\{c4a0e1b7-6f2d-4b9a-8e13-5d7f2a0c6b94}"),
          W("Software\\Zelvar Labs\\APO"),
          W("Software\\Zelvar Labs\\APO\\"),
          W("{0d490185-0ef5-4e25-9994-ef95218a851c}"),
          W("{0D490185-0EF5-4E25-9994-EF95218A851C}"),
          W("C:\\Windows\\System32\\ZelvarApo.dll"),
          W("%SystemRoot%\\System32\\ZelvarApo.dll"),
          W("%NoSuchVariable%\\ZelvarApo.dll"),
          W("ZelvarApo.dll"),
          W("..\\..\\ZelvarApo.dll"),
          W("enabled"),
          W("2"),
          String()};
}

// The values the library and the audio service read, by key.
enum class Place { kEndpoint, kProperties, kFxProperties, kApoRoot, kApoEndpoint, kIdtState, kServer, kCapture };

struct Target {
  Place place;
  std::vector<const char*> names;
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {Place::kEndpoint, {"DeviceState", "Role:0", "Role:1", "Role:2"}},
      {Place::kProperties,
       {"{b3f8fa53-0004-438e-9003-51a46e139bfc},2", "{a45c254e-df1c-4efd-8020-67d146a850e0},2",
        "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0", "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0",
        "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2", "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4"}},
      {Place::kFxProperties,
       {"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},1", "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4",
        "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6", "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5"}},
      {Place::kApoRoot, {"{66E88EA2-A239-4E1F-82FF-2F45359AEC94},9"}},
      {Place::kApoEndpoint, {"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"}},
      {Place::kIdtState, {"HP"}},
      {Place::kServer, {""}},
      {Place::kCapture, {"DeviceState", "{b3f8fa53-0004-438e-9003-51a46e139bfc},2"}},
  };
  return targets;
}

struct Service {
  std::shared_ptr<ostrel_testing::ContractHost> host;
  std::unique_ptr<Ostrel::AudioNotify> notify;
  bool stopped = false;  // shut down or released: its watchers have ended
};

class Run {
 public:
  explicit Run(FuzzedDataProvider& input)
      : m_In(input), m_Names(EndpointNames()), m_Texts(Texts()), m_HostThread(GetCurrentThreadId()) {}

  void Play() {
    // The machine's endpoints first, then the steps in the input's order.
    const size_t endpoints = m_In.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < endpoints; ++i) AddEndpoint(false);
    for (int step = 0; step < kMostSteps && m_In.remaining_bytes() > 0; ++step) Step();
    for (Service& service : m_Services) Dispose(service);
    // Nothing that happens now may reach a host.
    m_Machine.AnnounceArrival(names::RenderDeviceId(m_Names[0]));
    if (Present(names::RenderDeviceId(m_Names[1])))
      m_Machine.SetDefaultEndpoint(eRender, eConsole, names::RenderDeviceId(m_Names[1]));
    Require(m_Machine.WaitForNotifications(), "the audio service's notifications did not drain");
  }

 private:
  // ---- What the input chooses ----

  size_t Pick(size_t count) { return m_In.ConsumeIntegralInRange<size_t>(0, count - 1); }
  const String& Name() { return m_Names[Pick(m_Names.size())]; }
  String DeviceId() {
    switch (Pick(4)) {
      case 0: return names::RenderDeviceId(Name());
      case 1: return names::CaptureDeviceId(Name());
      case 2: return Name();
      default: return Text();
    }
  }
  // A text from the table or from the input, as UTF-16 units.
  String Text() {
    if (m_In.ConsumeBool()) return m_Texts[Pick(m_Texts.size())];
    const std::string bytes = m_In.ConsumeRandomLengthString(96);
    String text;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      // A byte above 0xF0 starts a unit of its own, anywhere in UTF-16, unpaired surrogates too.
      if (c >= 0xF0 && i + 2 < bytes.size()) {
        text.push_back(static_cast<WCHAR>(static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                          static_cast<unsigned char>(bytes[i + 2])));
        i += 2;
      } else {
        text.push_back(static_cast<WCHAR>(c));
      }
    }
    return text;
  }
  String ApoPath() {
    switch (Pick(3)) {
      case 0: return names::ApoPath(Name());
      case 1: return m_Texts[Pick(m_Texts.size())];
      default: return Text();
    }
  }

  // UTF-16LE, as the registry keeps text (this host is little-endian too).
  static void AppendUnits(const String& text, Bytes* data) {
    const size_t at = data->size();
    data->resize(at + text.size() * sizeof(WCHAR));
    if (!text.empty()) std::memcpy(data->data() + at, text.data(), text.size() * sizeof(WCHAR));
  }

  // A length up to `most`: mostly short, now and then anything up to `most`, so that long data
  // come up without making every input slow.
  size_t Length(size_t most) {
    return m_In.ConsumeIntegralInRange<size_t>(0, Pick(8) == 0 ? most : std::min<size_t>(most, 300));
  }

  // Value data of some shape; `as_text` is what a text ends with.
  Bytes Data() {
    Bytes data;
    switch (Pick(6)) {
      case 0:  // a text
        AppendUnits(Text(), &data);
        break;
      case 1: {  // a long text: a text repeated, or one unit many times, up to 70 000 characters
        const String seed = Text();
        const size_t chars = Length(kMostChars);
        String text;
        text.reserve(chars);
        if (seed.empty()) text.assign(chars, static_cast<WCHAR>('A' + Pick(26)));
        while (text.size() < chars) text.append(seed, 0, chars - text.size());
        AppendUnits(text, &data);
        break;
      }
      case 2:  // a number of 0 to 8 bytes
        data = m_In.ConsumeBytes<BYTE>(Pick(9));
        break;
      case 3:  // bytes
        data = m_In.ConsumeBytes<BYTE>(m_In.ConsumeIntegralInRange<size_t>(0, 80));
        break;
      case 4: {  // many bytes
        const Bytes seed = m_In.ConsumeBytes<BYTE>(8);
        const size_t bytes = Length(2 * kMostChars + 1);
        data.reserve(bytes);
        while (data.size() < bytes && !seed.empty())
          data.insert(data.end(), seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(std::min(seed.size(), bytes - data.size())));
        data.resize(bytes, 0);
        break;
      }
      default:  // nothing
        break;
    }
    // How it ends: as it is, with one or two nulls, with a null inside, or on an odd byte.
    switch (Pick(5)) {
      case 1: data.insert(data.end(), 2, 0); break;
      case 2: data.insert(data.end(), 4, 0); break;
      case 3: data.insert(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2 & ~size_t{1}), 2, 0); break;
      case 4:
        if (data.empty() || m_In.ConsumeBool()) data.push_back(static_cast<BYTE>(Pick(256)));
        else data.pop_back();
        break;
      default: break;
    }
    return data;
  }

  DWORD Type() {
    static const DWORD kTypes[] = {REG_NONE, REG_SZ,        REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                                   REG_DWORD_BIG_ENDIAN,    REG_LINK,      REG_MULTI_SZ, REG_QWORD};
    if (Pick(16) == 0) return m_In.ConsumeIntegral<DWORD>();
    return kTypes[Pick(sizeof(kTypes) / sizeof(kTypes[0]))];
  }

  // The key of a place: HKLM or HKCR, and the path.
  std::pair<HKEY, String> KeyOf(Place place) {
    switch (place) {
      case Place::kEndpoint: return {HKEY_LOCAL_MACHINE, names::EndpointKey(Name())};
      case Place::kProperties: return {HKEY_LOCAL_MACHINE, names::Properties(Name())};
      case Place::kFxProperties: return {HKEY_LOCAL_MACHINE, names::FxProperties(Name())};
      case Place::kApoRoot: return {HKEY_LOCAL_MACHINE, names::kApoRoot};
      case Place::kApoEndpoint: return {HKEY_LOCAL_MACHINE, names::ApoPath(Name())};
      case Place::kIdtState: return {HKEY_LOCAL_MACHINE, names::kIdtState};
      case Place::kServer: return {HKEY_CLASSES_ROOT, names::kApoServerKey + W("\\InProcServer32")};
      case Place::kCapture: return {HKEY_LOCAL_MACHINE, names::CaptureEndpointKey(Name())};
    }
    return {HKEY_LOCAL_MACHINE, names::kApoRoot};
  }

  // Mostly where the audio stack keeps its data (the 64-bit view); now and then the view that a
  // 32-bit process sees by default on 64-bit Windows.
  REGSAM View() { return Pick(8) == 0 ? KEY_WOW64_32KEY : ostrel_testing::kNativeView; }

  // ---- Steps ----

  void Step() {
    switch (Pick(20)) {
      case 0: case 1: case 2: case 3: case 4: WriteValue(); break;
      case 5: DeleteValue(); break;
      case 6: DeleteKey(); break;
      case 7: AddEndpoint(m_In.ConsumeBool()); break;
      case 8: ChangeEndpoint(); break;
      case 9: SetDefault(); break;
      case 10: AddFiles(); break;
      case 11: SetApo(); break;
      case 12: m_Machine.SetOsVersion(m_In.ConsumeBool() ? 6 : 10, static_cast<DWORD>(Pick(4))); break;
      case 13: QuerySupport(); break;
      case 14: StartService(); break;
      case 15: case 16: QueryService(); break;
      case 17: StopService(); break;
      case 18: Sleep(static_cast<DWORD>(m_In.ConsumeIntegralInRange(0, 2000))); break;  // machine time
      default: SetHeadset(); break;
    }
  }

  void WriteValue() {
    const Target& target = Targets()[Pick(Targets().size())];
    auto [root, path] = KeyOf(target.place);
    String name = m_In.ConsumeBool() ? W(target.names[Pick(target.names.size())]) : Text();
    if (Pick(32) == 0) name = String(m_In.ConsumeIntegralInRange<size_t>(255, 16383), 'n');
    DWORD type = Type();
    Bytes data = Data();
    // Core Audio hands out a property as PROPVARIANT only for what the audio service stores as a
    // number, a text or a blob; the audio service here refuses anything else loudly, so the form
    // factor, the one property the library asks Core Audio for, keeps to those.
    PROPERTYKEY key{};
    const PROPERTYKEY form_factor = {
        {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};
    if ((target.place == Place::kProperties || target.place == Place::kCapture) &&
        audio_service::ParsePropertyKeyName(name, &key) && audio_service::SamePropertyKey(key, form_factor)) {
      static const DWORD kStored[] = {REG_DWORD, REG_SZ, REG_EXPAND_SZ, REG_BINARY};
      type = kStored[Pick(4)];
      if (type == REG_DWORD) data.resize(4, 0);
    }
    ostrel_testing::SetValueInView(root, path, name, type, data.data(), static_cast<DWORD>(data.size()), View());
  }

  void DeleteValue() {
    const Target& target = Targets()[Pick(Targets().size())];
    auto [root, path] = KeyOf(target.place);
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE | View(), &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, W(target.names[Pick(target.names.size())]).c_str());
    RegCloseKey(key);
  }

  void DeleteKey() {
    auto [root, path] = KeyOf(Targets()[Pick(Targets().size())].place);
    ostrel_testing::DeleteTreeInView(root, path, View());
  }

  // An endpoint through the audio service (a GUID it lists), or a key of any name.
  void AddEndpoint(bool notify) {
    const size_t which = Pick(m_Names.size());
    const DWORD state = static_cast<DWORD>(1u << Pick(4));
    if (which < kValidEndpoints) {
      if (m_In.ConsumeBool()) m_Machine.AddCaptureEndpoint(m_Names[which], state, notify);
      else m_Machine.AddRenderEndpoint(m_Names[which], state, notify);
      return;
    }
    ostrel_testing::CreateKeyInView(HKEY_LOCAL_MACHINE, names::Properties(m_Names[which]), ostrel_testing::kNativeView);
    if (notify) m_Machine.AnnounceArrival(DeviceId());
  }

  // The changes below name endpoints the audio service has, as a test would.
  static bool Present(const String& id) { return audio_service::FindEndpoint(id).has_value(); }

  void ChangeEndpoint() {
    const String id = names::RenderDeviceId(m_Names[Pick(kValidEndpoints)]);
    const size_t change = Pick(3);
    if (change < 2 && !Present(id)) return;
    switch (change) {
      case 0: m_Machine.RemoveEndpoint(id); break;
      case 1: m_Machine.SetEndpointState(id, static_cast<DWORD>(1u << Pick(4))); break;
      default: m_Machine.AnnounceArrival(DeviceId()); break;
    }
  }

  void SetDefault() {
    const EDataFlow flow = m_In.ConsumeBool() ? eRender : eCapture;
    const ERole role = static_cast<ERole>(Pick(ERole_enum_count));
    const auto id_of = [flow](const String& guid) {
      return flow == eRender ? names::RenderDeviceId(guid) : names::CaptureDeviceId(guid);
    };
    const String id = m_In.ConsumeBool() ? id_of(m_Names[Pick(kValidEndpoints)]) : String();
    if (!id.empty() && !Present(id)) return;
    m_Machine.SetDefaultEndpoint(flow, role, id);
  }

  // Preset files for a few subsystem ids, and the APO component's server file.
  void AddFiles() {
    static const char* const kSsids[] = {"17AA3801", "103C3388", "0D8C0014", "ABCDEFGH"};
    const String folder = m_Machine.CommonAppData() + W("\\Zelvar Labs\\APO\\presets_");
    m_Machine.AddFile(folder + W(kSsids[Pick(4)]) + (m_In.ConsumeBool() ? W("_81.xml") : W(".xml")));
    static const char* const kServers[] = {"C:\\Windows\\System32\\ZelvarApo.dll", "C:\\Windows\\SysWOW64\\ZelvarApo.dll",
                                           "C:\\Windows\\ZelvarApo.dll"};
    const bool versioned = m_In.ConsumeBool();
    m_Machine.AddServerFile(W(kServers[Pick(3)]), versioned, 3, static_cast<WORD>(Pick(2)), 77, 5);
  }

  // The component's endpoints change only while no headset watcher runs: the fixture starts the
  // component's accounting afresh, which a reference held across it would upset.
  void SetApo() {
    for (const Service& service : m_Services)
      if (!service.stopped) return;
    std::vector<ostrel_testing::FakeApoEndpoint> endpoints(Pick(4));
    for (auto& endpoint : endpoints) {
      endpoint.registry_path = ApoPath();
      endpoint.headset = m_In.ConsumeBool();
      endpoint.has_info4 = Pick(4) != 0;
      endpoint.headset_result = Pick(4) == 0 ? E_FAIL : S_OK;
      endpoint.path_result = Pick(4) == 0 ? E_FAIL : S_OK;
    }
    m_Machine.SetApoEndpoints(endpoints);
    m_ApoEndpoints = endpoints.size();
    m_ApoPaths.clear();
    for (const auto& endpoint : endpoints) m_ApoPaths.push_back(endpoint.registry_path);
  }

  void SetHeadset() {
    if (m_ApoEndpoints > 0) m_Machine.SetApoHeadset(Pick(m_ApoEndpoints), m_In.ConsumeBool());
  }

  // ---- The host ----

  static void CheckFormFactor(Ostrel::FormFactor form_factor, const char* query) {
    Require(form_factor >= Ostrel::kFF_InternalSpeakers && form_factor <= Ostrel::kFF_NumFormFactors,
            std::string(query) + " answered " + std::to_string(form_factor));
  }

  // An endpoint GUID the library answers is a render endpoint's key name, or empty text.
  void CheckEndpointGuid(const String& guid) {
    if (guid.empty()) return;
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, names::EndpointKey(guid).c_str(), 0,
                                         KEY_QUERY_VALUE | ostrel_testing::kNativeView, &key);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    Require(status == ERROR_SUCCESS && guid.find('\\') == String::npos,
            "GetEndpointGuidFromAPOEndpoint answered what is no render endpoint: " + Narrow(guid));
  }

  void QuerySupport() {
    Ostrel::AudioSupport support;
    for (int query = 0, count = 1 + static_cast<int>(Pick(4)); query < count; ++query) {
      switch (Pick(3)) {
        case 0: CheckEndpointGuid(support.GetEndpointGuidFromAPOEndpoint(ApoPath())); break;
        case 1: support.IsVendorID(ApoPath(), m_In.ConsumeBool() ? W(m_In.ConsumeBool() ? "VEN_14F1" : "VEN_111D") : Text()); break;
        default: CheckFormFactor(support.GetEndpointFormFactor(DeviceId()), "AudioSupport::GetEndpointFormFactor"); break;
      }
    }
    if (m_In.ConsumeBool()) {
      support.Dispose();
      Require(!support.IsVendorID(ApoPath(), W("VEN_14F1")), "IsVendorID answered true after Dispose");
    }
  }

  void StartService() {
    if (m_Services.size() == 2) return;
    // Often the path of one of the component's endpoints, which its headset watcher then finds.
    const String path = !m_ApoPaths.empty() && m_In.ConsumeBool() ? m_ApoPaths[Pick(m_ApoPaths.size())] : ApoPath();
    Service service;
    service.host = std::make_shared<ostrel_testing::ContractHost>(path, m_HostThread, Finding);
    const bool device_notifications = Pick(4) != 0;
    const bool headset = Pick(4) != 0;
    service.notify = std::make_unique<Ostrel::AudioNotify>(service.host, path, device_notifications, headset);
    Require(service.notify->RegistryPath() == path, "RegistryPath is not the path given");
    m_Services.push_back(std::move(service));
  }

  Service* AnyService() {
    if (m_Services.empty()) return nullptr;
    return &m_Services[Pick(m_Services.size())];
  }

  void QueryService() {
    Service* service = AnyService();
    if (!service) return;
    Ostrel::AudioNotify& notify = *service->notify;
    switch (Pick(5)) {
      case 0: CheckFormFactor(notify.GetEndpointFormFactor(ApoPath()), "AudioNotify::GetEndpointFormFactor(path)"); break;
      case 1: CheckFormFactor(notify.GetEndpointFormFactor(), "AudioNotify::GetEndpointFormFactor()"); break;
      case 2: {
        const int answer = notify.IsDefaultEndpoint(m_In.ConsumeBool() ? Name() : Text());
        Require(answer == 0 || answer == 1, "IsDefaultEndpoint answered " + std::to_string(answer));
        break;
      }
      default: notify.SetupConfigFiles(); break;
    }
  }

  void StopService() {
    Service* service = AnyService();
    if (!service) return;
    if (m_In.ConsumeBool()) service->notify->ShutdownNotifications();
    else Dispose(*service);
    service->stopped = true;
  }

  void Dispose(Service& service) {
    service.notify->Dispose();
    service.host->Disposed();
    service.stopped = true;
  }

  FuzzedDataProvider& m_In;
  const std::vector<String> m_Names;
  const std::vector<String> m_Texts;
  const DWORD m_HostThread;
  ostrel_testing::Machine m_Machine;  // after the constants, before the services
  std::vector<Service> m_Services;
  size_t m_ApoEndpoints = 0;
  std::vector<String> m_ApoPaths;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel_fuzz::TreatComplaintsAsFindings({{"alternate data streams: "},
                                          {"UNC and device paths: "}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The machine kind comes first: a 32-bit process on 64-bit Windows, or 32-bit Windows.
  if (input.ConsumeBool()) setenv("OSTREL_MODEL_WINDOWS", "32", 1);
  else unsetenv("OSTREL_MODEL_WINDOWS");
  {
    Run run(input);
    model::SetClockRate(kClockRate);
    ostrel_testing::ComScope com;
    run.Play();
  }
  return 0;
}
