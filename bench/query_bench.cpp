// The endpoint queries: the vendor-id test, scanned and cached, and the per-call cost of the
// form-factor and default-endpoint queries.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

namespace ostrel_bench {
namespace {

const String kVendor = TEXT("VEN_14F1");

// N render endpoints with M plain string device properties each, none naming the vendor: the
// first query has to read every value of every endpoint.
void AddScanEndpoints(BenchMachine& bench, int endpoints, int values) {
  for (int i = 0; i < endpoints; ++i) {
    bench.machine.AddRenderEndpoint(Guid(i));
    AddFillerValues(Guid(i), values);
  }
}

// The first query of a pair: a scan over the whole render endpoint list. A new helper per
// iteration (constructing one is a single allocation) so that nothing is cached.
void BM_IsVendorIDFirstQuery(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  const int values = static_cast<int>(state.range(1));
  BenchMachine bench;
  AddScanEndpoints(bench, endpoints, values);
  const String path = ApoPath(Guid(0));
  // The scan sees the values it is to read: their text is found.
  BENCH_EXPECT(state, Ostrel::AudioSupport().IsVendorID(path, TEXT("High Definition Audio")));
  for (auto _ : state) {
    Ostrel::AudioSupport support;
    benchmark::DoNotOptimize(support.IsVendorID(path, kVendor));
  }
  state.SetItemsProcessed(state.iterations() * endpoints * values);  // values read
}
BENCHMARK(BM_IsVendorIDFirstQuery)
    ->ArgNames({"endpoints", "values"})
    ->ArgsProduct({{4, 32, 256}, {8, 32}});

// Every later query of the same pair, as the headset watcher makes one per poll.
void BM_IsVendorIDCached(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  BenchMachine bench;
  AddScanEndpoints(bench, endpoints, 8);
  const String path = ApoPath(Guid(0));
  Ostrel::AudioSupport support;
  BENCH_EXPECT(state, !support.IsVendorID(path, kVendor));
  for (auto _ : state) benchmark::DoNotOptimize(support.IsVendorID(path, kVendor));
}
BENCHMARK(BM_IsVendorIDCached)->ArgName("endpoints")->Arg(4)->Arg(256);

// 32 endpoints of a "VEN_14F1" codec. Endpoint 0 is the default of every role and its driver
// flags say internal speakers; endpoint 1 is the service's own and has no driver flags, so its
// query goes on to the (cached) vendor test and the codec's headphone state.
class QueryMachine {
 public:
  static constexpr int kEndpoints = 32;

  QueryMachine() {
    for (int i = 0; i < kEndpoints; ++i) {
      String id = bench.machine.AddRenderEndpoint(Guid(i));
      if (i == 0) default_id = id;
      AddFillerValues(Guid(i), 8);
      SetString(Properties(Guid(i)), kHardwareIdValue, kVen14F1HardwareId);
      if (i != 1) {
        SetDword(FxProperties(Guid(i)), kHeadphoneMode, 0);
        SetDword(FxProperties(Guid(i)), kInternalMode, 1);
      }
    }
    for (ERole role : {eConsole, eMultimedia, eCommunications})
      bench.machine.SetDefaultEndpoint(eRender, role, default_id);
    SetDword(ApoPath(Guid(1)), kSpeakerValue, 1);
    SetDword(kApoRoot, kSpeakerValue, 2);  // the codec reports headphones
    service = std::make_unique<Ostrel::AudioNotify>(callback, ApoPath(Guid(1)), false, false);
  }
  ~QueryMachine() { service.reset(); }

  BenchMachine bench;
  String default_id;
  std::shared_ptr<WaitableCallback> callback = std::make_shared<WaitableCallback>();
  std::unique_ptr<Ostrel::AudioNotify> service;
};

void BM_FormFactorOfDevice(benchmark::State& state) {
  QueryMachine machine;
  Ostrel::AudioSupport support;
  BENCH_EXPECT(state, support.GetEndpointFormFactor(machine.default_id) == Ostrel::kFF_InternalSpeakers);
  for (auto _ : state) benchmark::DoNotOptimize(support.GetEndpointFormFactor(machine.default_id));
}
BENCHMARK(BM_FormFactorOfDevice);

void BM_FormFactorOfService(benchmark::State& state) {
  QueryMachine machine;
  const String path = ApoPath(Guid(1));
  BENCH_EXPECT(state, machine.service->GetEndpointFormFactor(path) == Ostrel::kFF_Headphones);
  for (auto _ : state) benchmark::DoNotOptimize(machine.service->GetEndpointFormFactor(path));
}
BENCHMARK(BM_FormFactorOfService);

void BM_FormFactorOfDefault(benchmark::State& state) {
  QueryMachine machine;
  BENCH_EXPECT(state, machine.service->GetEndpointFormFactor() == Ostrel::kFF_InternalSpeakers);
  for (auto _ : state) benchmark::DoNotOptimize(machine.service->GetEndpointFormFactor());
}
BENCHMARK(BM_FormFactorOfDefault);

void BM_IsDefaultEndpoint(benchmark::State& state) {
  QueryMachine machine;
  const String guid = Guid(0);
  BENCH_EXPECT(state, machine.service->IsDefaultEndpoint(guid) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(machine.service->IsDefaultEndpoint(guid));
}
BENCHMARK(BM_IsDefaultEndpoint);

}  // namespace
}  // namespace ostrel_bench
