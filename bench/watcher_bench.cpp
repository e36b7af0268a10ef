// The speaker-type watcher: how long a change of the APO's speaker-type value takes to reach the
// host's callback.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

namespace ostrel_bench {
namespace {

// Each iteration writes the value that the watcher has not seen last (1 internal speakers, then
// 3 external speakers, and so on), so that every write is a change the host hears of. Measured:
// from just before the write to the callback's entry on the watcher thread.
void BM_SpeakerTypeLatency(benchmark::State& state) {
  BenchMachine bench;
  const String path = ApoPath(Guid(0));
  SetDword(path, kSpeakerValue, 1);
  // The watcher reads the value and arms the key at its start, and traces its reading after
  // that: from then on every write is seen.
  TraceCounter started(TEXT("Read speaker type: "));
  auto callback = std::make_shared<WaitableCallback>();
  Ostrel::AudioNotify service(callback, path, false, false);
  BENCH_EXPECT(state, started.WaitFor(1));

  HKEY key = nullptr;
  BENCH_EXPECT(state, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | ostrel_testing::kNativeView, &key) ==
                          ERROR_SUCCESS);
  // Each write first waits (untimed) until the watcher is back in its wait, which it enters once
  // per change handled, so that each iteration times one change on its own.
  auto waits = [] { return model::CallCount("WaitForMultipleObjects"); };
  long changes = 0;
  DWORD code = 1;
  Clock::time_point called;
  for (auto _ : state) {
    if (!WaitUntil([&] { return waits() >= changes + 1; })) {
      state.SkipWithError("the watcher did not come back to its wait within 5 s");
      break;
    }
    code = code == 1 ? 3 : 1;
    auto written = Clock::now();
    RegSetValueExW(key, kSpeakerValue.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code),
                   sizeof(code));
    if (!callback->WaitForSpeakerChange(++changes, &called)) {
      state.SkipWithError("no callback within 5 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(called - written).count());
  }
  RegCloseKey(key);
}
BENCHMARK(BM_SpeakerTypeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel_bench
