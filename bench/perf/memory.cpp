// Memory: what a running service and the provisioning of arrivals commit, the library's file
// size, and what a storm of arrivals peaks at and how soon it is provisioned. Committed memory is Windows' figure (the
// private committed regions of the address space); the model has no address space of its own, so
// there the storm shows its threads and times only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "bench/perf/perf.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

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

// When each arrival was announced and when its provisioning began ("InitRegistry for device
// <id>"), by device id. One at a time: it is the trace listener while it lives.
class ProvisioningTimes {
 public:
  ProvisioningTimes() { Ostrel::SetTraceListener(&ProvisioningTimes::Receive, this); }
  ~ProvisioningTimes() { Ostrel::SetTraceListener(nullptr, nullptr); }
  ProvisioningTimes(const ProvisioningTimes&) = delete;
  ProvisioningTimes& operator=(const ProvisioningTimes&) = delete;

  void Announced(const String& id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Announced[id] = Clock::now();
  }
  long Begun() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<long>(m_Begun.size());
  }
  // The shortest and the longest delay from an announcement to its provisioning, and how many
  // announced arrivals were never provisioned.
  void Judge(double* shortest_ms, double* longest_ms, long* lost) {
    std::lock_guard<std::mutex> lock(m_Lock);
    *shortest_ms = 1e300;
    *longest_ms = 0;
    *lost = 0;
    for (const auto& [id, announced] : m_Announced) {
      auto begun = m_Begun.find(id);
      if (begun == m_Begun.end()) {
        ++*lost;
        continue;
      }
      const double delay_ms = std::chrono::duration<double, std::milli>(begun->second - announced).count();
      *shortest_ms = std::min(*shortest_ms, delay_ms);
      *longest_ms = std::max(*longest_ms, delay_ms);
    }
  }

 private:
  static void Receive(const String& text, void* context) {
    static const String kPrefix = TEXT("InitRegistry for device ");
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) return;
    const Clock::time_point now = Clock::now();
    auto* self = static_cast<ProvisioningTimes*>(context);
    std::lock_guard<std::mutex> lock(self->m_Lock);
    self->m_Begun.emplace(text.substr(kPrefix.size()), now);
  }

  std::mutex m_Lock;
  std::map<String, Clock::time_point> m_Announced;
  std::map<String, Clock::time_point> m_Begun;
};

// A row with a lower bound: the figure must be at least `bound`.
void AddFloorBound(Report& report, const std::string& section, const std::string& figure, double measured,
                   double bound, std::string (*format)(double)) {
  report.Add({section, figure, "", format(measured), "", ">= " + format(bound), measured >= bound ? "ok" : "MISSED"});
}

// A storm of arrivals at once, with the service that receives them running. `refused`: on the
// model, no thread can be started while the first half of the storm is announced.
void Storm(const Options& options, Report& report, bool refused) {
  const std::string section = "memory";
  ostrel_testing::Machine machine;
  ComScope com;
  const int arrivals = options.storm;
  const int series = refused ? 7 : 6;
  for (int i = 0; i <= arrivals; ++i) PrepareProvisionable(machine, Guid(series, i));
  auto host = std::make_shared<Host>();
  Ostrel::AudioNotify service(host, ApoPath(Guid(series, 0)), true, false);
  ProvisioningTimes times;
  // One arrival first: what the platform starts for its first notification, and what the first
  // provisioning loads, stays; the storm's figures are what comes on top of it.
  machine.AddRenderEndpoint(Guid(series, arrivals), DEVICE_STATE_ACTIVE, true);
  if (!WaitUntil([&] { return times.Begun() >= 1; }, std::chrono::seconds(5)))
    report.Fail("the arrival before the storm was not provisioned");
  SleepFor(700);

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
  for (int i = 0; i < arrivals; ++i) {
#ifdef OSTREL_PLATFORM_MODEL
    if (refused && i == 0) model::FailAll("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    if (refused && i == arrivals / 2) model::ClearFaults();
#endif
    const String id = machine.AddRenderEndpoint(Guid(series, i), DEVICE_STATE_ACTIVE, false);
    times.Announced(id);
    machine.AnnounceArrival(id);
  }
  const bool told = host->WaitForArrivals(arrivals + 1, std::chrono::seconds(120));
  const Clock::time_point arrived = Clock::now();
  const bool provisioned = WaitUntil([&] { return times.Begun() >= arrivals + 1; }, std::chrono::seconds(120));
  const Clock::time_point done = Clock::now();
  // Nobody joins the worker: it must be gone before the machine is.
  const bool ended = WaitUntil([&] { return ThreadCount() <= threads_before; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(5));
  sampling = false;
  sampler.join();
  if (!told) report.Fail("the host did not hear of every arrival of the storm");
  if (!ended) report.Fail("the storm's provisioning threads did not all end");

  double shortest_ms = 0;
  double longest_ms = 0;
  long lost = 0;
  times.Judge(&shortest_ms, &longest_ms, &lost);
  const std::string n = refused ? " (" + std::to_string(arrivals) + " arrivals, no thread for the first half)"
                                : " (" + std::to_string(arrivals) + " arrivals)";
  const double extra_threads = static_cast<double>(peak_threads - threads_before);
  if (!refused)
    report.AddInfo(section, "storm: host told of all arrivals after" + n,
                   Ms(std::chrono::duration<double, std::milli>(arrived - start).count()));
  if (!provisioned) report.Fail("the storm's endpoints were not all provisioned");
  report.AddBound(section, "storm: arrivals never provisioned" + n, "", static_cast<double>(lost), 0, Count);
  AddFloorBound(report, section, "storm: shortest delay from an arrival to its provisioning" + n, shortest_ms,
                600, Ms);
  // With three provisionings at work an arrival waits for the first of them to end; in a storm
  // that is where the latest arrivals spend their time beyond the delay.
  report.AddInfo(section, "storm: longest delay from an arrival to its provisioning" + n, Ms(longest_ms));
  if (refused) return;
  report.AddBound(section, "storm: all provisioned, after the first arrival" + n, "600 ms delay",
                  std::chrono::duration<double, std::milli>(done - start).count(), 2000, Ms);
  report.AddBound(section, "storm: peak of the library's threads beside the idle service's" + n, "",
                  extra_threads, 4, Count);
  if (committed_before >= 0) {
    report.AddBound(section, "storm: peak committed, above the idle service" + n, "",
                    static_cast<double>(peak_committed - committed_before), 32.0 * 1024 * 1024, Bytes);
    if (extra_threads > 0)
      report.AddInfo(section, "committed per provisioning thread (at the peak of threads)",
                     Bytes(static_cast<double>(committed_at_peak_threads - committed_before) / extra_threads));
  }
  if (resident_before >= 0 && resident_at_peak_threads >= 0 && extra_threads > 0)
    report.AddInfo(section, "resident per provisioning thread (at the peak of threads)",
                   Bytes(static_cast<double>(resident_at_peak_threads - resident_before) / extra_threads));
  service.ShutdownNotifications();
}

#ifndef OSTREL_PLATFORM_MODEL
// How deep a provisioning thread's stack is used while it provisions, on Windows: the listener
// paints the stack below its own frame at the provisioning's first text and, at its last, finds
// the lowest word that is not the pattern any more (pages committed meanwhile, which Windows
// commits as the stack grows into them, read as zero). The model's threads are Linux threads;
// bench/stacks measures those from outside, with the bindings' listeners.
class StackPainter {
 public:
  StackPainter() { Ostrel::SetTraceListener(&StackPainter::Receive, this); }
  ~StackPainter() { Ostrel::SetTraceListener(nullptr, nullptr); }
  StackPainter(const StackPainter&) = delete;
  StackPainter& operator=(const StackPainter&) = delete;

  bool Done() const { return m_Done; }
  size_t Deepest() const { return m_Deepest; }     // below the top of the stack
  size_t Entered() const { return m_Entered; }     // where the listener's frame was
  size_t Reserved() const { return m_Reserved; }

 private:
  static constexpr uint64_t kPaint = 0x5AA5C33CF00FE11EULL;
  static constexpr uintptr_t kMargin = 2048;  // left unpainted below the listener's frame

  // The stack's reservation, from its base to its top: the regions that share the allocation of
  // the calling thread's frame.
  static bool Reservation(uintptr_t* base, uintptr_t* top) {
    volatile char local = 0;
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(const_cast<char*>(&local), &region, sizeof region)) return false;
    *base = reinterpret_cast<uintptr_t>(region.AllocationBase);
    *top = *base;
    while (VirtualQuery(reinterpret_cast<LPCVOID>(*top), &region, sizeof region) &&
           reinterpret_cast<uintptr_t>(region.AllocationBase) == *base && region.RegionSize > 0)
      *top = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    return *top > *base;
  }

  // Calls `visit(word)` for each readable, writable word of the stack from `base` up to `limit`,
  // until it returns false.
  template <typename Visit>
  static void ForEachWord(uintptr_t base, uintptr_t limit, Visit visit) {
    for (uintptr_t at = base; at < limit;) {
      MEMORY_BASIC_INFORMATION region;
      if (!VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region)) return;
      const uintptr_t end =
          std::min<uintptr_t>(reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize, limit);
      const bool usable = region.State == MEM_COMMIT && (region.Protect & PAGE_READWRITE) &&
                          !(region.Protect & PAGE_GUARD);
      if (usable)
        for (uintptr_t word = (at + 7) & ~uintptr_t{7}; word + sizeof(uint64_t) <= end; word += sizeof(uint64_t))
          if (!visit(reinterpret_cast<volatile uint64_t*>(word))) return;
      at = end;
    }
  }

  static void Receive(const String& text, void* context) {
    auto* self = static_cast<StackPainter*>(context);
    const bool first = text.rfind(TEXT("InitRegistry for device "), 0) == 0;
    const bool last = text.rfind(TEXT("Set value, error code "), 0) == 0;
    if ((!first && !last) || self->m_Done) return;
    volatile char local = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
    uintptr_t base = 0, top = 0;
    if (!Reservation(&base, &top)) return;
    if (first) {
      self->m_Limit = here - kMargin;
      self->m_Entered = top - here;
      ForEachWord(base, self->m_Limit, [](volatile uint64_t* word) { *word = kPaint; return true; });
      return;
    }
    if (!self->m_Limit) return;
    uintptr_t lowest = self->m_Limit;
    ForEachWord(base, self->m_Limit, [&](volatile uint64_t* word) {
      if (*word == kPaint) return true;
      lowest = reinterpret_cast<uintptr_t>(word);
      return false;
    });
    self->m_Deepest = top - lowest;
    self->m_Reserved = top - base;
    self->m_Done = true;
  }

  uintptr_t m_Limit = 0;
  size_t m_Entered = 0;
  size_t m_Deepest = 0;
  size_t m_Reserved = 0;
  std::atomic<bool> m_Done{false};
};

// One arrival, provisioned while the painter listens.
void StackDepth(Report& report) {
  const std::string section = "memory";
  ostrel_testing::Machine machine;
  ComScope com;
  const String guid = Guid(8, 0);
  PrepareProvisionable(machine, guid);
  auto host = std::make_shared<Host>();
  Ostrel::AudioNotify service(host, ApoPath(guid), true, false);
  StackPainter painter;
  machine.AddRenderEndpoint(guid, DEVICE_STATE_ACTIVE, true);
  if (!WaitUntil([&] { return painter.Done(); }, std::chrono::seconds(5))) {
    report.Fail("the arrival whose stack was painted was not provisioned");
    return;
  }
  report.AddInfo(section, "provisioning thread: deepest stack use, a C++ listener (reserved " +
                              Bytes(static_cast<double>(painter.Reserved())) + ")",
                 Bytes(static_cast<double>(painter.Deepest())));
  report.AddInfo(section, "provisioning thread: stack used where the listener is called",
                 Bytes(static_cast<double>(painter.Entered())));
  service.ShutdownNotifications();
}
#endif

}  // namespace

void RunMemory(const Options& options, Report& report) {
  std::string path;
  const long long size = LibraryFileSize(&path);
  if (size >= 0)
    report.AddInfo("memory", "library file size (" + path.substr(path.find_last_of("\\/") + 1) + ")", Bytes(static_cast<double>(size)));
  if (CommittedBytes() >= 0) PerService(options, report);
  else report.AddInfo("memory", "committed memory", "n/a on the model (no address space of its own)");
  Storm(options, report, false);
#ifndef OSTREL_PLATFORM_MODEL
  StackDepth(report);
#endif
#ifdef OSTREL_PLATFORM_MODEL
  // Only the model can refuse threads on purpose.
  Storm(options, report, true);
#endif
}

}  // namespace ostrel_perf
