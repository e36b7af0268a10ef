// --collect DIR: the support bundle. In DIR: machine.reg (what --export writes), endpoints.txt
// and endpoints.json (what --list prints), version.txt (what --version prints), run.jsonl (a
// --json --trace run of the host), recording.scenario (that run's --record) and report.html;
// then DIR.zip, the folder in one file.
#pragma once

#include <functional>

#include "options.h"
#include "printer.h"

namespace ostrel_monitor {

// Makes the bundle. `run` runs the host with the options it is given (the bundle's own run:
// --json --trace --record) and the printer of run.jsonl, as RunMachine does, and returns its
// exit status; the machine is as the runner prepared it. Returns the run's status, or 2 when a
// file of the bundle cannot be written.
int Collect(const Options& options, const std::function<int(const Options&, Printer&)>& run);

}  // namespace ostrel_monitor
