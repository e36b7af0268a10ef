// Preset provisioning: SetupConfigFiles over the whole render endpoint list, and a storm of
// device arrivals, each provisioned by a thread of its own after its delay.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/bench_support.h"

namespace ostrel_bench {
namespace {

void BM_SetupConfigFiles(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  BenchMachine bench;
  for (int i = 0; i < endpoints; ++i) bench.AddProvisionable(Guid(i));
  TraceCounter writes(kPresetWritten);
  auto callback = std::make_shared<WaitableCallback>();
  Ostrel::AudioNotify service(callback, ApoPath(Guid(0)), false, false);
  service.SetupConfigFiles();
  BENCH_EXPECT(state, writes.Count() == endpoints);
  for (auto _ : state) service.SetupConfigFiles();
  state.SetItemsProcessed(state.iterations() * endpoints);  // endpoints provisioned
}
BENCHMARK(BM_SetupConfigFiles)->ArgName("endpoints")->Arg(4)->Arg(32)->Arg(256)
    ->Unit(benchmark::kMicrosecond);

// 1000 endpoints arrive at once. Measured: from the first arrival until every endpoint has its
// preset path (at least the 600 ms delay), and the peak of preset threads running together,
// sampled every 100 us.
void BM_ArrivalStorm(benchmark::State& state) {
  constexpr long kArrivals = 1000;
  for (auto _ : state) {
    BenchMachine bench;
    for (int i = 0; i < kArrivals; ++i) bench.PrepareProvisionable(Guid(i));
    auto callback = std::make_shared<WaitableCallback>();
    TraceCounter writes(kPresetWritten);
    auto service = std::make_unique<Ostrel::AudioNotify>(callback, ApoPath(Guid(0)), true, false);

    std::atomic<bool> sampling{true};
    long peak = 0;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, model::GetCounts().running_threads);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });

    auto start = Clock::now();
    for (int i = 0; i < kArrivals; ++i)
      bench.machine.AddRenderEndpoint(Guid(i), DEVICE_STATE_ACTIVE, true);
    bool delivered = callback->WaitForArrivals(kArrivals);
    auto arrivals_delivered = Clock::now();
    bool all_written = WaitUntil([&] { return writes.Count() >= kArrivals; }, std::chrono::seconds(20));
    auto provisioned = Clock::now();

    // Nobody joins the preset threads: they must be gone before the machine is.
    bool all_ended = WaitUntil([] { return model::GetCounts().running_threads == 0; },
                               std::chrono::seconds(20));
    sampling = false;
    sampler.join();
    service.reset();

    BENCH_EXPECT(state, delivered);
    BENCH_EXPECT(state, all_written && writes.Count() == kArrivals);
    BENCH_EXPECT(state, all_ended);
    using Ms = std::chrono::duration<double, std::milli>;
    state.SetIterationTime(std::chrono::duration<double>(provisioned - start).count());
    state.counters["provisioned_ms"] = Ms(provisioned - start).count();
    state.counters["arrivals_ms"] = Ms(arrivals_delivered - start).count();
    state.counters["peak_threads"] = static_cast<double>(peak);
  }
}
BENCHMARK(BM_ArrivalStorm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel_bench
