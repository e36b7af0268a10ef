#include "options.h"

#include "input.h"
#include "text.h"

namespace ostrel_monitor {

const char* const kHelp =
    "usage: ostrel-monitor [OPTION]...\n"
    "An example host of the Ostrel library: one notification service for an endpoint, with device\n"
    "notifications and headset monitoring on, the preset provisioning and every query. It prints\n"
    "each answer and each callback as one line: <seconds> <thread> <kind> <name> key=value...\n"
    "\n"
    "  --machine FILE.reg   (model) run the machine that FILE.reg describes, as regedit exports it\n"
    "                       (UTF-16 with BOM or UTF-8); default: the built-in laptop, with its\n"
    "                       own scenario\n"
    "  --scenario FILE      (model) play the timed events of FILE on the machine; default: the\n"
    "                       built-in laptop's scenario, or none with --machine\n"
    "  --endpoint PATH      watch the endpoint whose APO settings path is PATH (under HKLM, as\n"
    "                       \"Software\\Zelvar Labs\\APO\\{GUID}\"); default: the default render\n"
    "                       endpoint's. A PATH that no endpoint has gets a warning and is watched\n"
    "  --duration SECONDS   stop after SECONDS (digits, at most three decimals, up to 604800);\n"
    "                       default: when the scenario ends (model) or at Ctrl+C (Windows)\n"
    "  --json               print each line as one JSON object instead\n"
    "  --trace              print the library's own diagnostic texts too, as kind \"trace\"\n"
    "  --export FILE.reg    (Windows) write the registry keys that the library reads, from the\n"
    "                       views it reads them in, to FILE.reg as regedit exports them, and exit;\n"
    "                       --machine FILE.reg runs that machine on the model\n"
    "  --list               list every audio endpoint, render and capture, in every state: its\n"
    "                       id, state, name, hardware id, form factor (the device's, the driver\n"
    "                       flags' and the library's answer), default roles, APO settings path,\n"
    "                       and the preset path the library would write; then exit. With --json,\n"
    "                       one JSON object per endpoint and line\n"
    "  --version            print the library's version (and on Windows its DLL's version\n"
    "                       resource), the Windows version, the process's bitness and WOW64,\n"
    "                       and exit; with --json as one JSON object\n"
    "  --record FILE        while the host runs, write what happens on the machine to FILE as a\n"
    "                       scenario that --scenario replays on the model with the --machine of\n"
    "                       the same capture\n"
    "  --collect DIR        make a support bundle in DIR: machine.reg (the export), endpoints.txt\n"
    "                       and endpoints.json (the listing), version.txt, run.jsonl (a --json\n"
    "                       --trace run of --duration SECONDS, default 30; on the model the\n"
    "                       scenario's length), recording.scenario (its --record) and\n"
    "                       report.html (all of it on one page); then DIR.zip of the folder\n"
    "  --help               print this and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 2 for a faulty option, file or scenario (nothing runs).\n";

bool ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* problem) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= arguments.size()) {
        *problem = option + " wants a value";
        return false;
      }
      *out = arguments[++i];
      return true;
    };
    if (option == "--json") {
      options->json = true;
    } else if (option == "--trace") {
      options->trace = true;
    } else if (option == "--help" || option == "-h") {
      options->help = true;
    } else if (option == "--machine") {
      if (!value(&options->machine)) return false;
    } else if (option == "--scenario") {
      if (!value(&options->scenario)) return false;
    } else if (option == "--export") {
      if (!value(&options->export_path)) return false;
    } else if (option == "--list") {
      options->list = true;
    } else if (option == "--version") {
      options->version = true;
    } else if (option == "--record") {
      if (!value(&options->record)) return false;
      if (options->record.empty()) {
        *problem = "--record wants a file name, not empty text";
        return false;
      }
    } else if (option == "--collect") {
      if (!value(&options->collect)) return false;
      if (options->collect.empty()) {
        *problem = "--collect wants a folder, not empty text";
        return false;
      }
    } else if (option == "--endpoint") {
      if (!value(&options->endpoint)) return false;
      if (options->endpoint.empty()) {
        *problem = "--endpoint wants an APO settings path, not empty text";
        return false;
      }
    } else if (option == "--duration") {
      std::string text;
      if (!value(&text)) return false;
      if (!ParseMilliseconds(text, &options->duration_ms)) {
        *problem = "--duration wants " + std::string(kTimeForm) + ", not '" + Printable(text) + "'";
        return false;
      }
    } else {
      *problem = "unknown option '" + Printable(option) + "'";
      return false;
    }
  }
  if (!options->export_path.empty() &&
      (!options->machine.empty() || !options->scenario.empty() || !options->endpoint.empty() ||
       options->duration_ms >= 0 || options->json || options->trace || options->list || options->version ||
       !options->record.empty() || !options->collect.empty())) {
    *problem = "--export takes no other option: it writes the file and exits";
    return false;
  }
  const bool runs = !options->endpoint.empty() || options->duration_ms >= 0 || options->trace ||
                    !options->record.empty() || !options->collect.empty();
  if (options->version && (runs || options->list || !options->machine.empty() || !options->scenario.empty())) {
    *problem = "--version takes no other option but --json: it prints the versions and exits";
    return false;
  }
  if (options->list && runs) {
    *problem = "--list takes only --json, --machine and --scenario: it lists the endpoints and exits";
    return false;
  }
  if (!options->collect.empty() && (options->json || options->trace || !options->record.empty())) {
    *problem = "--collect makes its own --json --trace run and recording: leave out --json, --trace and --record";
    return false;
  }
  return true;
}

}  // namespace ostrel_monitor
