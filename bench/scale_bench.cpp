// A machine of many render endpoints, described as the example host is given one (.reg text):
// how long it takes to load, and one pass of each query that reads every endpoint.
//
// The sizes come from OSTREL_BENCH_ENDPOINTS, a comma-separated list of endpoint counts
// (default "1000,10000"), so that a quick run stays quick and a run for the figures asks for
// "1000,10000,100000".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testing/reg_loader.h"

namespace ostrel_bench {
namespace {

const String kAbsentVendor = TEXT("VEN_10EC");  // no endpoint of the machine has it

// The i-th endpoint GUID. Spread over the GUID space, so that the order in which the endpoints
// are written is not the order in which the registry lists them.
std::string ScaleGuid(int index) {
  const uint32_t spread = static_cast<uint32_t>(index + 1) * 2654435761u;
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-4000-8000-00000000BE4C}", spread,
                static_cast<unsigned>(index & 0xFFFF));
  return text;
}

// An endpoint as a laptop's speakers have it: state, five device properties (among them the
// codec's hardware id and the APO settings path), two effect properties and the APO's key.
std::string MachineText(int endpoints) {
  const std::string render =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  text.reserve(static_cast<size_t>(endpoints) * 1200);
  for (int i = 0; i < endpoints; ++i) {
    const std::string guid = ScaleGuid(i);
    text += render + guid + "]\n\"DeviceState\"=dword:00000001\n\n";
    text += render + guid + "\\Properties]\n";
    text += "\"{a45c254e-df1c-4efd-8020-67d146a850e0},2\"=\"Speakers\"\n";
    text += "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"="
            "\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000\"\n";
    text += "\"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0\"=dword:00000001\n";
    text += "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0\"=\"Software\\\\Zelvar Labs\\\\APO\\\\" + guid +
            "\"\n";
    text += "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4\"=dword:00000001\n\n";
    text += render + guid + "\\FxProperties]\n";
    text += "\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4\"=dword:00000000\n";
    text += "\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6\"=dword:00000001\n\n";
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO\\" + guid + "]\n";
    text += "\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000001\n\n";
  }
  return text;
}

// The GUID that the registry lists last: a query that looks for it reads every endpoint.
String LastListedGuid(int endpoints) {
  std::string last;
  for (int i = 0; i < endpoints; ++i) last = std::max(last, ScaleGuid(i));
  return Text(last.c_str());
}

bool Load(const std::string& text) {
  ostrel_testing::RegLoadError error;
  if (ostrel_testing::LoadRegText(text, "scale.reg", &error)) return true;
  std::fprintf(stderr, "bench: %s\n", ostrel_testing::FormatRegLoadError(error).c_str());
  return false;
}

// Loading the machine description into a fresh machine; the time of LoadRegText alone.
void BM_LoadMachine(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  const std::string text = MachineText(endpoints);
  for (auto _ : state) {
    BenchMachine bench;
    const auto start = Clock::now();
    const bool loaded = Load(text);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    BENCH_EXPECT(state, loaded);
  }
  state.SetItemsProcessed(state.iterations() * endpoints);
}

// The first IsVendorID of a pair, for a vendor no endpoint has: every value of every endpoint's
// device properties is read. A new helper per iteration, so nothing is cached.
void BM_IsVendorIDColdScan(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  BenchMachine bench;
  BENCH_EXPECT(state, Load(MachineText(endpoints)));
  const String path = ApoPath(Text(ScaleGuid(0).c_str()));
  for (auto _ : state) {
    Ostrel::AudioSupport support;
    const bool found = support.IsVendorID(path, kAbsentVendor);
    BENCH_EXPECT(state, !found);
  }
  state.SetItemsProcessed(state.iterations() * endpoints);
}

// GetEndpointGuidFromAPOEndpoint for the endpoint the registry lists last: the APO settings
// path of every endpoint is read and compared.
void BM_EndpointGuidFromApoPath(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  BenchMachine bench;
  BENCH_EXPECT(state, Load(MachineText(endpoints)));
  const String last = LastListedGuid(endpoints);
  const String path = ApoPath(last);
  for (auto _ : state) {
    Ostrel::AudioSupport support;
    const String guid = support.GetEndpointGuidFromAPOEndpoint(path);
    BENCH_EXPECT(state, guid == last);
  }
  state.SetItemsProcessed(state.iterations() * endpoints);
}

std::vector<int> EndpointCounts() {
  const char* setting = std::getenv("OSTREL_BENCH_ENDPOINTS");
  std::string list = setting && *setting ? setting : "1000,10000";
  std::vector<int> counts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const long count = std::strtol(list.substr(start, end - start).c_str(), nullptr, 10);
    if (count > 0 && count <= 10000000) counts.push_back(static_cast<int>(count));
    else std::fprintf(stderr, "bench: OSTREL_BENCH_ENDPOINTS: \"%s\" is no count; left out\n",
                      list.substr(start, end - start).c_str());
    start = end + 1;
  }
  return counts;
}

const bool g_Registered = [] {
  for (int count : EndpointCounts()) {
    benchmark::RegisterBenchmark("BM_LoadMachine", BM_LoadMachine)
        ->ArgName("endpoints")->Arg(count)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IsVendorIDColdScan", BM_IsVendorIDColdScan)
        ->ArgName("endpoints")->Arg(count)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EndpointGuidFromApoPath", BM_EndpointGuidFromApoPath)
        ->ArgName("endpoints")->Arg(count)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace ostrel_bench
