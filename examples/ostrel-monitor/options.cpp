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
       options->duration_ms >= 0 || options->json || options->trace)) {
    *problem = "--export takes no other option: it writes the file and exits";
    return false;
  }
  return true;
}

}  // namespace ostrel_monitor
