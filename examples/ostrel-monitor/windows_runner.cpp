// The monitor on Windows: the host on the real machine until Ctrl+C or --duration.

#include "host.h"
#include "runners.h"
#include "testing/com_scope.h"

namespace ostrel_monitor {
namespace {

// Set by Ctrl+C (or the console closing); the host's thread waits for it.
HANDLE g_Stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_Stop);
  return TRUE;
}

}  // namespace

int RunMachine(const Options& options, Printer& out) {
  if (!options.machine.empty() || !options.scenario.empty())
    return Refuse("--machine and --scenario run a described machine on the model of Windows; here the real "
                  "machine is watched (--export FILE.reg captures it for the model)");
  g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_Stop) return Refuse("cannot create the stop event (error " + std::to_string(GetLastError()) + ")");
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // The duration is at most a week, well within a DWORD of milliseconds.
  const DWORD wait = options.duration_ms < 0 ? INFINITE : static_cast<DWORD>(options.duration_ms);
  int status = 0;
  {
    ostrel_testing::ComScope com;
    status = RunHost(options, out, [&] { WaitForSingleObject(g_Stop, wait); });
  }
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  CloseHandle(g_Stop);
  g_Stop = nullptr;
  return status;
}

}  // namespace ostrel_monitor

