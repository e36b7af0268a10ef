// The monitor on Windows: the host on the real machine until Ctrl+C or --duration.

#include "collect.h"
#include "host.h"
#include "listing.h"
#include "runners.h"
#include "testing/com_scope.h"
#include "version.h"

namespace ostrel_monitor {
namespace {

// Set by Ctrl+C (or the console closing); the host's thread waits for it.
HANDLE g_Stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_Stop);
  return TRUE;
}

int RefuseDescribedMachine() {
  return Refuse("--machine and --scenario run a described machine on the model of Windows; here the real "
                "machine is watched (--export FILE.reg captures it for the model)");
}

// The host on the real machine until Ctrl+C or the duration.
int Watch(const Options& options, Printer& out) {
  g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_Stop) return Refuse("cannot create the stop event (error " + std::to_string(GetLastError()) + ")");
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // The duration is at most a week, well within a DWORD of milliseconds.
  const DWORD wait = options.duration_ms < 0 ? INFINITE : static_cast<DWORD>(options.duration_ms);
  int status = 0;
  {
    ostrel_testing::ComScope com;
    const auto deadline = wait == INFINITE ? std::chrono::steady_clock::time_point::max()
                                           : std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    status = RunHost(options, out, HostStart(), [&](HostLoop& loop) { loop.Wait(deadline, g_Stop); });
  }
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  CloseHandle(g_Stop);
  g_Stop = nullptr;
  return status;
}

}  // namespace

int RunMachine(const Options& options, Printer& out) {
  if (!options.machine.empty() || !options.scenario.empty()) return RefuseDescribedMachine();
  return Watch(options, out);
}

int RunList(const Options& options) {
  if (!options.machine.empty() || !options.scenario.empty()) return RefuseDescribedMachine();
  ostrel_testing::ComScope com;
  const std::vector<ListedEndpoint> endpoints = ListEndpoints();
  std::fputs((options.json ? ListingJson(endpoints) : ListingText(endpoints)).c_str(), stdout);
  return 0;
}

int RunVersion(const Options& options) {
  const VersionReport report = ReadVersion();
  std::fputs((options.json ? VersionJson(report) : VersionText(report)).c_str(), stdout);
  return 0;
}

int RunCollect(const Options& options) {
  if (!options.machine.empty() || !options.scenario.empty()) return RefuseDescribedMachine();
  ostrel_testing::ComScope com;
  return Collect(options, [](const Options& run_options, Printer& out) { return Watch(run_options, out); });
}

}  // namespace ostrel_monitor

