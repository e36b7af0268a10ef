// What one call of each endpoint query costs the host: the form factor of a device, of the
// service's endpoint and of the default one, IsDefaultEndpoint, and a vendor test answered from
// the cache (what the headset watcher pays per poll). One machine of 32 endpoints; each query is
// checked once for the answer the machine was made for before it is timed.
#include <algorithm>

#include "bench/perf/perf.h"

namespace ostrel_perf {
namespace {

constexpr int kEndpoints = 32;
constexpr int kBatch = 50;  // calls timed together, so that the clock's own cost does not count

// The per-call time of `query`: the median of batches of calls.
double PerCall(int calls, const std::function<void()>& query) {
  std::vector<double> batches;
  for (int done = 0; done < calls; done += kBatch) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) query();
    batches.push_back(Micros(Clock::now() - start).count() / kBatch);
  }
  return Percentile(batches, 0.5);
}

// Below a microsecond in nanoseconds, which a cached answer needs.
std::string PerCallText(double microseconds) {
  return microseconds < 1 ? Format("%.0f ns", microseconds * 1000) : Us(microseconds);
}

}  // namespace

void RunQueries(const Options& options, Report& report) {
  const std::string section = "query";
  ostrel_testing::Machine machine;
  ComScope com;
  // Endpoint 0 is the default of every role and its driver flags say internal speakers; endpoint 1
  // is the service's own and has no driver flags, so its query goes on to the (cached) vendor test
  // and the codec's headphone state. Every endpoint has a "VEN_14F1" codec and eight more values.
  String default_id;
  for (int i = 0; i < kEndpoints; ++i) {
    const String guid = Guid(8, i);
    const String id = machine.AddRenderEndpoint(guid);
    if (i == 0) default_id = id;
    if (!AddFillerValues(Properties(guid), 8) || !SetString(Properties(guid), kHardwareIdValue, kVen14F1HardwareId) ||
        (i != 1 && !(SetDword(FxProperties(guid), kHeadphoneMode, 0) && SetDword(FxProperties(guid), kInternalMode, 1)))) {
      report.Fail("cannot set up the query machine");
      return;
    }
  }
  for (ERole role : {eConsole, eMultimedia, eCommunications}) machine.SetDefaultEndpoint(eRender, role, default_id);
  const String path = ApoPath(Guid(8, 1));
  SetDword(path, kSpeakerValue, 1);
  SetDword(kApoRoot, kSpeakerValue, 2);  // the codec reports headphones
  auto host = std::make_shared<Host>();
  // The service's watcher makes its first reading on a thread of its own; what it calls then is
  // none of the queries'.
  std::unique_ptr<Ostrel::AudioNotify> started_service;
  {
    TraceCounter started(TEXT("Read speaker type: "));
    started_service = std::make_unique<Ostrel::AudioNotify>(host, path, false, false);
    if (!started.WaitFor(1)) report.Fail("the speaker-type watcher of the query machine did not start");
  }
  Ostrel::AudioNotify& service = *started_service;
  Ostrel::AudioSupport support;
  const String absent_vendor = TEXT("VEN_10EC");

  struct Query {
    const char* name;
    std::function<int()> ask;
    int expected;
  };
  const Query queries[] = {
      {"AudioSupport::GetEndpointFormFactor(device id)",
       [&] { return static_cast<int>(support.GetEndpointFormFactor(default_id)); }, Ostrel::kFF_InternalSpeakers},
      {"AudioNotify::GetEndpointFormFactor(its own path), no driver flags",
       [&] { return static_cast<int>(service.GetEndpointFormFactor(path)); }, Ostrel::kFF_Headphones},
      {"AudioNotify::GetEndpointFormFactor(), the default endpoint",
       [&] { return static_cast<int>(service.GetEndpointFormFactor()); }, Ostrel::kFF_InternalSpeakers},
      {"AudioNotify::IsDefaultEndpoint", [&] { return service.IsDefaultEndpoint(Guid(8, 0)); }, 1},
      {"AudioSupport::IsVendorID, cached", [&] { return support.IsVendorID(path, absent_vendor) ? 1 : 0; }, 0},
  };
  const int calls = std::max(kBatch, options.query_calls);
  const std::string n = " (" + std::to_string(kEndpoints) + " endpoints)";
  for (const Query& query : queries) {
    // The first call fills the vendor cache of the queries that use it; the later ones are timed.
    if (query.ask() != query.expected) {
      report.Fail(std::string(query.name) + " does not give the answer the machine was made for");
      continue;
    }
    const CallCounts before = SnapshotCalls();
    query.ask();
    const CallCounts one = Difference(SnapshotCalls(), before);
    report.AddInfo(section, std::string(query.name) + ": per call" + n,
                   PerCallText(PerCall(calls, [&] { query.ask(); })));
    if (CountsCalls()) {
      report.AddInfo(section, std::string(query.name) + ": registry calls per call",
                     Count(static_cast<double>(one.Registry())));
      report.Note(std::string("query: ") + query.name + ": " + one.RegistryDetail());
    }
  }
  service.ShutdownNotifications();
}

}  // namespace ostrel_perf
