// ostrel-monitor: an example host. It does with the library what the product's control
// application does and prints every answer and every callback as one line (printer.h). On
// Windows it watches the real machine, or captures it with --export; on the model of Windows it
// runs a described machine and a scenario of timed events, by default a built-in laptop.
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "options.h"
#include "printer.h"
#include "runners.h"
#include "text.h"
#ifdef _WIN32
#include <shellapi.h>  // CommandLineToArgvW
#endif

namespace ostrel_monitor {
namespace {

// The arguments as UTF-8. On Windows the C runtime's argv is in the ANSI code page, which cannot
// spell every path, so they are taken from the wide command line.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
#ifdef _WIN32
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide) {
    for (int i = 1; i < count; ++i) arguments.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return arguments;
  }
#endif
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  return arguments;
}

}  // namespace

int Run(int argc, char** argv) {
  Options options;
  std::string problem;
  if (!ParseOptions(Arguments(argc, argv), &options, &problem)) {
    Refuse(problem);
    std::fputs("Try 'ostrel-monitor --help'.\n", stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (options.version) return RunVersion(options);
  if (!options.export_path.empty()) return RunExport(options);
  if (options.list) return RunList(options);
  if (!options.collect.empty()) return RunCollect(options);
  // Both live until the process ends (see LibraryObserver).
  static Printer* const printer = new Printer(stdout, options.json);
  static LibraryObserver* const observer = new LibraryObserver(*printer, options.trace);
  (void)observer;
  return RunMachine(options, *printer);
}

}  // namespace ostrel_monitor

int main(int argc, char** argv) { return ostrel_monitor::Run(argc, argv); }
