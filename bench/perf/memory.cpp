// Memory: what a running service and a pending preset-registration thread commit, the library's
// file size, and what a storm of arrivals peaks at. Committed memory is Windows' figure (the
// private committed regions of the address space); the model has no address space of its own, so
// there the storm shows its threads and times only.
#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/perf/perf.h"

namespace ostrel_perf {
namespace {

// An endpoint that provisioning writes to: the codec's hardware id, a marker value that allows
// the write, and the preset file (both names, so the "_81" choice does not matter).
void PrepareProvisionable(ostrel_testing::Machine& machine, const String& guid) {
  SetString(Properties(guid), kHardwareIdValue, kVen14F1HardwareId);
  SetDword(Properties(guid), kMarkerValue, 1);
  machine.AddFile(PresetFile(machine.CommonAppData(), kSsid));
  machine.AddFile(PresetFile(machine.CommonAppData(), kSsid, true));
}

void PerService(const Options& options, Report& report) {
  const std::string section = "memory";
  ostrel_testing::Machine machine;
  ComScope com;
  const int services = std::max(2, 2 * options.services);
  std::vector<String> paths;
  std::vector<ostrel_testing::FakeApoEndpoint> apo;
  for (int i = 0; i < services + 1; ++i) {
    const String guid = Guid(5, i);
    machine.AddRenderEndpoint(guid);
    SetString(Properties(guid), kHardwareIdValue, kVen14F1HardwareId);
    SetDword(ApoPath(guid), kSpeakerValue, 1);
    SetDword(FxProperties(guid), kHeadphoneMode, 0);
    SetDword(FxProperties(guid), kInternalMode, 1);
    paths.push_back(ApoPath(guid));
    apo.push_back({paths.back()});
  }
  SetDword(kApoRoot, kSpeakerValue, 1);
  machine.SetApoEndpoints(apo);
  auto host = std::make_shared<Host>();
  auto settle = [] { SleepFor(600 + 300 + 300); };  // the headset watchers' start and a poll

  // One service first, so that what is loaded or allocated once (the COM servers, the runtime's
  // own tables) is not counted per service.
  {
    Ostrel::AudioNotify first(host, paths[services], true, true);
    settle();
  }
  const long long before = CommittedBytes();
  const long long resident_before = ResidentBytes();
  const long threads_before = ThreadCount();
  std::vector<std::unique_ptr<Ostrel::AudioNotify>> running;
  for (int i = 0; i < services; ++i) running.push_back(std::make_unique<Ostrel::AudioNotify>(host, paths[i], true, true));
  settle();
  const long long during = CommittedBytes();
  const long long resident_during = ResidentBytes();
  const long threads_during = ThreadCount();
  running.clear();
  SleepFor(100);
  const long long after = CommittedBytes();
  const std::string n = " (" + std::to_string(services) + " at once, both watchers, device notifications)";
  if (before >= 0 && during >= 0) {
    report.AddInfo(section, "committed per running service" + n,
                   Bytes(static_cast<double>(during - before) / services));
    report.AddInfo(section, "committed after their release, against before", Bytes(static_cast<double>(after - before)));
  }
  if (resident_before >= 0 && resident_during >= 0)
    report.AddInfo(section, "resident per running service", Bytes(static_cast<double>(resident_during - resident_before) / services));
  if (threads_before >= 0 && threads_during >= 0)
    report.AddInfo(section, "threads per running service", Count(static_cast<double>(threads_during - threads_before) / services));
}

void Storm(const Options& options, Report& report) {
  const std::string section = "memory";
  ostrel_testing::Machine machine;
  ComScope com;
  const int arrivals = options.storm;
  for (int i = 0; i <= arrivals; ++i) PrepareProvisionable(machine, Guid(6, i));
  auto host = std::make_shared<Host>();
  TraceCounter written(kPresetWritten);
  Ostrel::AudioNotify service(host, ApoPath(Guid(6, 0)), true, false);
  // One arrival first: what the platform starts for its first notification, and what the first
  // provisioning loads, stays; the storm's figures are what comes on top of it.
  machine.AddRenderEndpoint(Guid(6, arrivals), DEVICE_STATE_ACTIVE, true);
  if (!written.WaitFor(1)) report.Fail("the arrival before the storm was not provisioned");
  SleepFor(100);

  // The sampler runs before the figures before the storm are taken, so that its own thread is
  // among them.
  std::atomic<bool> sampling{true};
  long long peak_committed = -1;
  long peak_threads = -1;
  long long committed_at_peak_threads = -1;
  long long resident_at_peak_threads = -1;
  std::thread sampler([&] {
    while (sampling) {
      const long long committed = CommittedBytes();
      const long long resident = ResidentBytes();
      const long threads = ThreadCount();
      peak_committed = std::max(peak_committed, committed);
      if (threads > peak_threads) {
        peak_threads = threads;
        committed_at_peak_threads = committed;
        resident_at_peak_threads = resident;
      }
      SleepFor(10);
    }
  });
  SleepFor(50);
  const long long committed_before = CommittedBytes();
  const long long resident_before = ResidentBytes();
  const long threads_before = ThreadCount();

  const Clock::time_point start = Clock::now();
  for (int i = 0; i < arrivals; ++i) machine.AddRenderEndpoint(Guid(6, i), DEVICE_STATE_ACTIVE, true);
  const bool told = host->WaitForArrivals(arrivals, std::chrono::seconds(120));
  const Clock::time_point arrived = Clock::now();
  const bool provisioned = written.WaitFor(arrivals + 1, std::chrono::seconds(120));
  const Clock::time_point done = Clock::now();
  // Nobody joins the preset threads: they must be gone before the machine is.
  const bool ended = WaitUntil([&] { return ThreadCount() <= threads_before; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(5));
  sampling = false;
  sampler.join();
  if (!told) report.Fail("the host did not hear of every arrival of the storm");
  if (!provisioned) report.Fail("the storm's endpoints were not all provisioned");
  if (!ended) report.Fail("the storm's preset threads did not all end");

  const std::string n = " (" + std::to_string(arrivals) + " arrivals)";
  const double extra_threads = static_cast<double>(peak_threads - threads_before);
  report.AddInfo(section, "storm: host told of all arrivals after" + n, Ms(std::chrono::duration<double, std::milli>(arrived - start).count()));
  report.AddInfo(section, "storm: all provisioned after" + n, Ms(std::chrono::duration<double, std::milli>(done - start).count()),
                 "600 ms delay");
  report.AddInfo(section, "storm: peak of threads beside the host's" + n, Count(extra_threads));
  if (committed_before >= 0) {
    report.AddInfo(section, "storm: peak committed, above before" + n, Bytes(static_cast<double>(peak_committed - committed_before)));
    if (extra_threads > 0)
      report.AddInfo(section, "committed per pending preset thread (at the peak of threads)",
                     Bytes(static_cast<double>(committed_at_peak_threads - committed_before) / extra_threads));
  }
  if (resident_before >= 0 && resident_at_peak_threads >= 0 && extra_threads > 0)
    report.AddInfo(section, "resident per pending preset thread (at the peak of threads)",
                   Bytes(static_cast<double>(resident_at_peak_threads - resident_before) / extra_threads));
  service.ShutdownNotifications();
}

}  // namespace

void RunMemory(const Options& options, Report& report) {
  std::string path;
  const long long size = LibraryFileSize(&path);
  if (size >= 0)
    report.AddInfo("memory", "library file size (" + path.substr(path.find_last_of("\\/") + 1) + ")", Bytes(static_cast<double>(size)));
  if (CommittedBytes() >= 0) PerService(options, report);
  else report.AddInfo("memory", "committed memory", "n/a on the model (no address space of its own)");
  Storm(options, report);
}

}  // namespace ostrel_perf
