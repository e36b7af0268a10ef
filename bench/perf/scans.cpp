// The operations that read every render endpoint: the cold IsVendorID scan and SetupConfigFiles,
// over machines of endpoints x values, with the registry calls they make per endpoint beside the
// fewest that their steps need (counted on the model); then machines of thousands of endpoints,
// described as the example host is given one (.reg text): how long one takes to load, and one
// pass of the scan and of GetEndpointGuidFromAPOEndpoint over it.
#include <algorithm>
#include <cstdint>

#include "bench/perf/perf.h"
#include "testing/reg_loader.h"

namespace ostrel_perf {
namespace {

const String kAbsentVendor = TEXT("VEN_10EC");  // no endpoint of the machine has it
// The class id of some other effect in the endpoint's stream-effect slot.
const String kOtherEffect = TEXT("{62dc1a93-ae24-464c-a43e-452f824c4250}");

// The number of RegEnumValueW calls that the walk for the subsystem id makes on the key: up to
// and including the first plain string that carries "SUBSYS_".
long WalkCalls(const String& path) {
  const Ostrel::UniqueKey key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE);
  if (!key) return -1;
  long calls = 0;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    WCHAR data[256] = {};
    DWORD chars = 256;
    DWORD bytes = sizeof(data);
    DWORD type = REG_NONE;
    ++calls;
    if (RegEnumValueW(key.get(), index, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
        ERROR_SUCCESS)
      break;
    if (type == REG_SZ && String(data, bytes / sizeof(WCHAR)).find(TEXT("SUBSYS_")) != String::npos) break;
  }
  return calls;
}

// The registry calls of a cold scan made bare: the list key's subkeys, each one's properties and
// every value of them, into buffers that fit, with nothing done with what they hold. The floor of
// the scan: what the platform takes for the calls alone.
void BareScan() {
  const Ostrel::UniqueKey list = OpenKey(HKEY_LOCAL_MACHINE, kRenderList, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (!list) return;
  WCHAR endpoint[256];
  for (DWORD index = 0;; ++index) {
    DWORD chars = 256;
    if (RegEnumKeyExW(list.get(), index, endpoint, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const Ostrel::UniqueKey properties = OpenKey(list.get(), String(endpoint, chars) + TEXT("\\Properties"), KEY_QUERY_VALUE);
    if (!properties) continue;
    WCHAR value[256];
    BYTE data[1024];
    for (DWORD v = 0;; ++v) {
      DWORD value_chars = 256;
      DWORD bytes = sizeof(data);
      DWORD type = REG_NONE;
      if (RegEnumValueW(properties.get(), v, value, &value_chars, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
    }
  }
}

double Median(std::vector<double> samples) { return Percentile(std::move(samples), 0.5); }

struct ScanFigures {
  int endpoints = 0;
  int values = 0;
  double scan_us = 0;
  double setup_us = 0;
};

// The COM calls that SetupConfigFiles makes of Core Audio, made alone, so that the registry calls
// of the model's audio service under them can be told from the library's own.
void EnumerateAsSetupConfigFilesDoes() {
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(kDeviceEnumeratorClassId, nullptr, CLSCTX_INPROC_SERVER, kDeviceEnumeratorId,
                              reinterpret_cast<void**>(&enumerator))))
    return;
  IMMDeviceCollection* devices = nullptr;
  UINT count = 0;
  if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &devices)) &&
      SUCCEEDED(devices->GetCount(&count))) {
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* device = nullptr;
      if (FAILED(devices->Item(i, &device))) continue;
      LPWSTR id = nullptr;
      if (SUCCEEDED(device->GetId(&id))) CoTaskMemFree(id);
      device->Release();
    }
  }
  if (devices) devices->Release();
  enumerator->Release();
}

ScanFigures Measure(const Options& options, int endpoints, int values, Report& report) {
  ScanFigures figures;
  figures.endpoints = endpoints;
  figures.values = values;
  const std::string size = std::to_string(endpoints) + " x " + std::to_string(values);
  ostrel_testing::Machine machine;
  ComScope com;
  // Another system than Windows 6.1, where the preset file's name asks all three of its tests;
  // under Wine the program's runner chooses the version.
  machine.SetOsVersion(10, 0);
  const String server = machine.CommonAppData() + TEXT("\\Zelvar Labs\\Server\\ZelvarApo.dll");
  machine.AddServerFile(server, true, 3, 1, 0, 0);
  SetClassesRootString(kApoServerKey + TEXT("\\InProcServer32"), String(), server);
  machine.AddFile(PresetFile(machine.CommonAppData(), kSsid));
  machine.AddFile(PresetFile(machine.CommonAppData(), kSsid, true));
  // Each endpoint: what the audio service gives it, `values` plain strings, the marker and the
  // codec's hardware id, in that order; its effects name a stream effect of another maker.
  for (int i = 0; i < endpoints; ++i) {
    const String guid = Guid(7, i);
    machine.AddRenderEndpoint(guid);
    if (!AddFillerValues(Properties(guid), values) || !SetDword(Properties(guid), kMarkerValue, 1) ||
        !SetString(Properties(guid), kHardwareIdValue, kVen14F1HardwareId) ||
        !SetString(FxProperties(guid), kStreamEffectValue, kOtherEffect)) {
      report.Fail("cannot set up the scan machine " + size);
      return figures;
    }
  }
  const long properties_values = ValueCount(Properties(Guid(7, 0)));
  const long walk = WalkCalls(Properties(Guid(7, 0)));
  const int repeats = std::max(1, options.scan_repeats);

  // The cold scan: a new helper each time, for a vendor that no endpoint has, so every value of
  // every endpoint is read.
  std::vector<double> scans;
  std::vector<double> bare;
  CallCounts scan_calls;
  for (int r = 0; r < repeats; ++r) {
    Ostrel::AudioSupport support;
    const CallCounts before = SnapshotCalls();
    const Clock::time_point start = Clock::now();
    const bool found = support.IsVendorID(ApoPath(Guid(7, 0)), kAbsentVendor);
    scans.push_back(Micros(Clock::now() - start).count());
    if (r == 0) scan_calls = Difference(SnapshotCalls(), before);
    if (found) report.Fail("IsVendorID found a vendor that no endpoint has");
    const Clock::time_point bare_start = Clock::now();
    BareScan();
    bare.push_back(Micros(Clock::now() - bare_start).count());
  }
  {
    Ostrel::AudioSupport support;
    if (!support.IsVendorID(ApoPath(Guid(7, 0)), TEXT("VEN_14F1")))
      report.Fail("IsVendorID does not see the endpoints' hardware ids (" + size + ")");
  }
  figures.scan_us = Median(scans);
  const std::string section = "scan";
  const double bare_us = Median(bare);
  report.Add({section, "IsVendorID cold, " + size + ": time", Us(bare_us), Us(figures.scan_us),
              Ratio(figures.scan_us / bare_us), "", ""});
  report.AddInfo(section, "IsVendorID cold, " + size + ": per endpoint x value",
                 Format("%.0f ns", figures.scan_us * 1000 / (static_cast<double>(endpoints) * values)));
  if (CountsCalls()) {
    // The list key: open, the enumeration's last answer, close; each endpoint: its name, the open
    // of its properties, one enumeration call per value and one for the end, the close.
    const double minimum = static_cast<double>(properties_values + 4);
    const double per_endpoint = static_cast<double>(scan_calls.Registry() - 3) / endpoints;
    report.Note("IsVendorID cold, " + size + ", whole scan: " + scan_calls.RegistryDetail());
    report.AddBound(section, "IsVendorID cold, " + size + ": registry calls per endpoint", Count(minimum),
                    per_endpoint, minimum, Count, "= " + Count(minimum));
  }

  // SetupConfigFiles, from a service whose own endpoint does not exist, so that its watcher has
  // ended before anything is counted.
  auto host = std::make_shared<Host>();
  Ostrel::AudioNotify service(host, ApoPath(TEXT("{00000000-0000-0000-0000-000000000000}")), false, false);
  SleepFor(50);
  std::vector<double> setups;
  CallCounts setup_calls;
  for (int r = 0; r < repeats; ++r) {
    TraceCounter written(kPresetWritten);
    const CallCounts before = SnapshotCalls();
    const Clock::time_point start = Clock::now();
    service.SetupConfigFiles();
    setups.push_back(Micros(Clock::now() - start).count());
    if (r == 0) setup_calls = Difference(SnapshotCalls(), before);
    if (written.Count() != endpoints) {
      report.Fail("SetupConfigFiles wrote " + std::to_string(written.Count()) + " of " + std::to_string(endpoints) +
                  " preset paths (" + size + ")");
      break;
    }
  }
  figures.setup_us = Median(setups);
  report.AddInfo(section, "SetupConfigFiles, " + size + ": time", Us(figures.setup_us));
  report.AddInfo(section, "SetupConfigFiles, " + size + ": per endpoint", Us(figures.setup_us / endpoints));
  if (CountsCalls()) {
    const CallCounts before = SnapshotCalls();
    EnumerateAsSetupConfigFilesDoes();
    const CallCounts audio = Difference(SnapshotCalls(), before);
    const double per_endpoint = static_cast<double>(setup_calls.Registry() - audio.Registry()) / endpoints;
    report.Note("SetupConfigFiles, " + size + ", per endpoint: " +
                Difference(setup_calls, audio).RegistryDetail(endpoints));
    // Each endpoint: open its properties, the walk to the subsystem id, open its effects, read the
    // stream effect, open the component's registration, read its server path, close both, one
    // read of the marker, the write, the close of the properties.
    const double minimum = static_cast<double>(walk + 10);
    report.AddBound(section, "SetupConfigFiles, " + size + ": registry calls per endpoint", Count(minimum),
                    per_endpoint, minimum, Count, "= " + Count(minimum));
  }
  return figures;
}

// ---- Machines of many endpoints ----------------------------------------------------------------

// The i-th endpoint GUID of a large machine. Spread over the GUID space, so that the order in which
// the endpoints are written is not the order in which the registry lists them.
std::string LargeGuid(int index) {
  const uint32_t spread = static_cast<uint32_t>(index + 1) * 2654435761u;
  return Format("{%08X-%04X-4000-8000-00000000BE4C}", spread, static_cast<unsigned>(index & 0xFFFF));
}

// Each endpoint as a laptop's speakers have it: its state, five device properties (the codec's
// hardware id and the APO settings path among them), two effect properties and the APO's key;
// about 1.1 KB of text per endpoint.
std::string LargeMachineText(int endpoints) {
  const std::string render =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  text.reserve(static_cast<size_t>(endpoints) * 1200);
  for (int i = 0; i < endpoints; ++i) {
    const std::string guid = LargeGuid(i);
    text += render + guid + "]\n\"DeviceState\"=dword:00000001\n\n";
    text += render + guid + "\\Properties]\n";
    text += "\"{a45c254e-df1c-4efd-8020-67d146a850e0},2\"=\"Speakers\"\n";
    text += "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"="
            "\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000\"\n";
    text += "\"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0\"=dword:00000001\n";
    text += "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0\"=\"Software\\\\Zelvar Labs\\\\APO\\\\" + guid + "\"\n";
    text += "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4\"=dword:00000001\n\n";
    text += render + guid + "\\FxProperties]\n";
    text += "\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4\"=dword:00000000\n";
    text += "\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6\"=dword:00000001\n\n";
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO\\" + guid + "]\n";
    text += "\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000001\n\n";
  }
  return text;
}

struct LargeFigures {
  int endpoints = 0;
  double load_us = 0;
  double scan_us = 0;
  double guid_us = 0;
};

LargeFigures MeasureLarge(const Options& options, int endpoints, Report& report) {
  LargeFigures figures;
  figures.endpoints = endpoints;
  const std::string text = LargeMachineText(endpoints);
  const std::string n = Format(" (%d endpoints)", endpoints);
  ostrel_testing::Machine machine;
  ComScope com;
  ostrel_testing::RegLoadError error;
  const Clock::time_point start = Clock::now();
  const bool loaded = ostrel_testing::LoadRegText(text, "large.reg", &error);
  figures.load_us = Micros(Clock::now() - start).count();
  if (!loaded) {
    report.Fail("cannot load the large machine: " + ostrel_testing::FormatRegLoadError(error));
    return figures;
  }
  // The endpoint that the registry lists last: a search for it reads every endpoint.
  std::string last;
  for (int i = 0; i < endpoints; ++i) last = std::max(last, LargeGuid(i));
  const String last_guid = Text(last);
  const String path = ApoPath(Text(LargeGuid(0)));
  const String absent_vendor = TEXT("VEN_10EC");
  // As many passes as fit in a second, at least one and at most three: at ten thousand endpoints
  // under Wine one pass takes seconds.
  const int repeats = std::max(1, std::min(3, options.scan_repeats));
  std::vector<double> scans;
  std::vector<double> guids;
  double spent_us = 0;
  for (int r = 0; r < repeats && (r == 0 || spent_us < 1e6); ++r) {
    Ostrel::AudioSupport support;
    Clock::time_point begun = Clock::now();
    const bool found = support.IsVendorID(path, absent_vendor);
    scans.push_back(Micros(Clock::now() - begun).count());
    if (found) report.Fail("IsVendorID found a vendor that no endpoint has" + n);
    begun = Clock::now();
    const String guid = support.GetEndpointGuidFromAPOEndpoint(ApoPath(last_guid));
    guids.push_back(Micros(Clock::now() - begun).count());
    spent_us += scans.back() + guids.back();
    if (guid != last_guid) report.Fail("GetEndpointGuidFromAPOEndpoint did not find the endpoint listed last" + n);
  }
  figures.scan_us = Median(scans);
  figures.guid_us = Median(guids);
  const std::string section = "scan";
  report.AddInfo(section, "loading a machine of .reg text" + n + Format(", %.1f MB", text.size() / 1e6),
                 Us(figures.load_us));
  report.AddInfo(section, "IsVendorID cold" + n + ": time", Us(figures.scan_us));
  report.AddInfo(section, "GetEndpointGuidFromAPOEndpoint, the endpoint listed last" + n + ": time",
                 Us(figures.guid_us));
  return figures;
}

// Machines of many endpoints: each figure per endpoint at the largest against the smallest. A
// registry that walks to each index, or compares every name, grows as the square instead.
void RunLargeMachines(const Options& options, Report& report) {
  std::vector<LargeFigures> all;
  for (int endpoints : options.large) all.push_back(MeasureLarge(options, endpoints, report));
  if (all.size() < 2) return;
  auto by_size = [](const LargeFigures& a, const LargeFigures& b) { return a.endpoints < b.endpoints; };
  const LargeFigures& low = *std::min_element(all.begin(), all.end(), by_size);
  const LargeFigures& high = *std::max_element(all.begin(), all.end(), by_size);
  const std::string sizes = Format(", %d against %d endpoints", high.endpoints, low.endpoints);
  const double lo = low.endpoints;
  const double hi = high.endpoints;
  report.AddRatio("scan", "loading cost per endpoint" + sizes, low.load_us / lo, high.load_us / hi, 2.0, Us);
  report.AddRatio("scan", "IsVendorID cold cost per endpoint" + sizes, low.scan_us / lo, high.scan_us / hi, 2.0, Us);
  report.AddRatio("scan", "GetEndpointGuidFromAPOEndpoint cost per endpoint" + sizes, low.guid_us / lo,
                  high.guid_us / hi, 2.0, Us);
}

// Linear growth: the cost per endpoint x value (scan) and per endpoint (provisioning) of the
// largest machine against the smallest one's.
void GrowthOfScans(const Options& options, const std::vector<ScanFigures>& all, Report& report) {
  if (all.size() < 2) return;
  auto smallest = std::min_element(all.begin(), all.end(), [](const ScanFigures& a, const ScanFigures& b) {
    return a.endpoints * a.values < b.endpoints * b.values;
  });
  auto largest = std::max_element(all.begin(), all.end(), [](const ScanFigures& a, const ScanFigures& b) {
    return a.endpoints * a.values < b.endpoints * b.values;
  });
  auto per_item = [](const ScanFigures& f) { return f.scan_us / (static_cast<double>(f.endpoints) * f.values); };
  const std::string sizes = Format("%d x %d against %d x %d", largest->endpoints, largest->values, smallest->endpoints,
                                   smallest->values);
  report.AddRatio("scan", "IsVendorID cost per endpoint x value, " + sizes, per_item(*smallest) * 1000,
                  per_item(*largest) * 1000, 1.5, [](double ns) { return Format("%.0f ns", ns); });
  // Provisioning per endpoint at the same number of values, largest against smallest count.
  for (int values : options.values) {
    const ScanFigures* low = nullptr;
    const ScanFigures* high = nullptr;
    for (const ScanFigures& f : all) {
      if (f.values != values) continue;
      if (!low || f.endpoints < low->endpoints) low = &f;
      if (!high || f.endpoints > high->endpoints) high = &f;
    }
    if (!low || low == high) continue;
    report.AddRatio("scan",
                    Format("SetupConfigFiles cost per endpoint, %d against %d endpoints of %d values", high->endpoints,
                           low->endpoints, values),
                    low->setup_us / low->endpoints, high->setup_us / high->endpoints, 1.5, Us);
  }
}

}  // namespace

void RunScans(const Options& options, Report& report) {
  std::vector<ScanFigures> all;
  for (int values : options.values)
    for (int endpoints : options.endpoints) all.push_back(Measure(options, endpoints, values, report));
  GrowthOfScans(options, all, report);
  RunLargeMachines(options, report);
}

}  // namespace ostrel_perf
