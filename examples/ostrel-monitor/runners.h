// What main() chooses between. RunMachine runs the host on a machine: on the model, a described
// machine and its scenario (model_runner.cpp); on Windows, the real machine until Ctrl+C or the
// duration (windows_runner.cpp). RunExport writes the real machine's audio keys (export.cpp).
// RunList lists the endpoints (listing.h), RunVersion tells the versions (version.h), RunCollect
// makes a support bundle (collect.h).
// Each returns the exit status.
#pragma once

#include "options.h"
#include "printer.h"

namespace ostrel_monitor {

int RunMachine(const Options& options, Printer& out);
int RunExport(const Options& options);
// --list, --version and --collect on the machine as RunMachine prepares it.
int RunList(const Options& options);
int RunVersion(const Options& options);
int RunCollect(const Options& options);

}  // namespace ostrel_monitor
