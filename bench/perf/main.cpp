// ostrel-perf: the library's figures beside the platform's floor, printed as one table.
//
//   ostrel-perf [--smoke] [--section NAME]... [--rounds N] [--large N,N,...]
//
// Sections: latency, idle, shutdown, memory, scan, query (all by default). --large gives the sizes
// of the scan's machines of many endpoints (1000,10000 by default). --smoke runs a few rounds of
// each, to show that the program works; its figures mean little. The exit status is 1 when
// something went wrong that is not a figure (a write that never reached the host, a machine that
// could not be set up); a figure that misses its goal says so in the table and nothing more.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/perf/perf.h"

namespace ostrel_perf {
namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ostrel-perf [--smoke] [--section latency|idle|shutdown|memory|scan|query]... [--rounds N]\n"
               "                   [--large N,N,...]\n");
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--smoke") {
      options.smoke = true;
      options.rounds = 20;
      options.driver_rounds = 2;
      options.services = 2;
      options.shutdown_rounds = 2;
      options.pause_rounds = 1;
      options.stream_rounds = 2;
      options.storm = 20;
      options.idle_seconds = 0.2;
      options.poll_seconds = 0.7;
      options.endpoints = {4, 8};
      options.values = {4};
      options.scan_repeats = 1;
      options.large = {100, 200};
      options.query_calls = 100;
    } else if (argument == "--section" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name != "latency" && name != "idle" && name != "shutdown" && name != "memory" && name != "scan" &&
          name != "query") {
        std::fprintf(stderr, "ostrel-perf: no section \"%s\"\n", name.c_str());
        return false;
      }
      options.sections.push_back(name);
    } else if (argument == "--rounds" && i + 1 < argc) {
      const long rounds = std::strtol(argv[++i], nullptr, 10);
      if (rounds < 1 || rounds > 1000000) {
        std::fprintf(stderr, "ostrel-perf: --rounds takes 1 to 1000000\n");
        return false;
      }
      options.rounds = static_cast<int>(rounds);
    } else if (argument == "--large" && i + 1 < argc) {
      options.large.clear();
      for (const char* at = argv[++i]; *at;) {
        char* end = nullptr;
        const long endpoints = std::strtol(at, &end, 10);
        if (end == at || endpoints < 1 || endpoints > 1000000 || (*end != ',' && *end != '\0')) {
          std::fprintf(stderr, "ostrel-perf: --large takes endpoint counts of 1 to 1000000, separated by commas\n");
          return false;
        }
        options.large.push_back(static_cast<int>(endpoints));
        at = *end == ',' ? end + 1 : end;
      }
    } else if (argument == "--help") {
      Usage(stdout);
      std::exit(0);
    } else {
      Usage(stderr);
      return false;
    }
  }
  return true;
}

bool Wanted(const Options& options, const std::string& section) {
  if (options.sections.empty()) return true;
  for (const std::string& name : options.sections)
    if (name == section) return true;
  return false;
}

std::string PlatformText() {
  std::string text;
#ifdef OSTREL_PLATFORM_MODEL
  text = "the model of Windows (native)";
#else
  text = Format("the Windows build (%s)", sizeof(void*) == 4 ? "i686" : "x86_64");
  using WineVersion = const char*(__cdecl*)();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto wine = ntdll ? reinterpret_cast<WineVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                    : nullptr;
  if (wine) text += std::string(" under Wine ") + wine();
  const bool wow64 = ostrel_testing::Machine::Is64BitWindows();
  text += wow64 ? ", 64-bit Windows (WOW64)" : ", 32-bit Windows";
#endif
#ifdef NDEBUG
  text += ", release build";
#else
  text += ", debug build";
#endif
  return text;
}

}  // namespace
}  // namespace ostrel_perf

int main(int argc, char** argv) {
  using namespace ostrel_perf;
  Options options;
  if (!Parse(argc, argv, options)) return 2;
  std::printf("# ostrel-perf on %s; %u cores%s\n", PlatformText().c_str(), std::thread::hardware_concurrency(),
              options.smoke ? "; smoke run (few rounds: the figures mean little)" : "");
  std::fflush(stdout);

  Report report;
  if (Wanted(options, "latency")) RunLatency(options, report);
  if (Wanted(options, "idle")) RunIdle(options, report);
  if (Wanted(options, "shutdown")) RunShutdown(options, report);
  if (Wanted(options, "memory")) RunMemory(options, report);
  if (Wanted(options, "scan")) RunScans(options, report);
  if (Wanted(options, "query")) RunQueries(options, report);
  report.Print(stdout);
  return report.Failed() ? 1 : 0;
}
