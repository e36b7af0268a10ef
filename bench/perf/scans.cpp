// The two operations that read every render endpoint: the cold IsVendorID scan and
// SetupConfigFiles, over machines of endpoints x values, with the registry calls they make per
// endpoint beside the fewest that their steps need (counted on the model).
#include <algorithm>

#include "bench/perf/perf.h"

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

}  // namespace

void RunScans(const Options& options, Report& report) {
  std::vector<ScanFigures> all;
  for (int values : options.values)
    for (int endpoints : options.endpoints) all.push_back(Measure(options, endpoints, values, report));
  if (all.size() < 2) return;
  // Linear growth: the cost per endpoint x value (scan) and per endpoint (provisioning) of the
  // largest machine against the smallest one's.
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

}  // namespace ostrel_perf
