// The monitor's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_monitor {

struct Options {
  bool help = false;
  bool json = false;
  bool trace = false;
  int64_t duration_ms = -1;  // < 0: until the scenario ends (model) or Ctrl+C (Windows)
  std::string machine;       // .reg file (model)
  std::string scenario;      // scenario file (model)
  std::string endpoint;      // APO settings path; empty: the default render endpoint's
  std::string export_path;   // .reg file to write (Windows)
  bool list = false;         // list every endpoint and exit
  bool version = false;      // tell the versions and exit
  std::string record;        // scenario file to write while the host runs
  std::string collect;       // folder of a support bundle to make
};

// Parses the arguments after the program's name (UTF-8). False with the problem, naming the
// option and what it was given, for an unknown option, a missing or malformed value, or options
// that do not go together.
bool ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* problem);

// What --help prints: each option, what it does and its default.
extern const char* const kHelp;

}  // namespace ostrel_monitor
