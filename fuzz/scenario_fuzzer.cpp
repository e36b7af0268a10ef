// The example host's input over any bytes: the text as a scenario (parsed, then checked against a
// machine of two render endpoints and one capture endpoint), and its lines as command-line
// options.
//
// Besides a crash or a sanitizer report, a finding is:
// - an accepted scenario whose events break what the parser promises: times in order and within
//   the bound, events in the order of their lines, nothing after 'end', indexes, GUIDs, names and
//   texts of the forms and sizes the events are played with;
// - a refused input whose message is empty, names no line of the file, or runs past a readable
//   length (a message quotes the input cut short).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input.h"
#include "options.h"
#include "scenario.h"
#include "text.h"

namespace {

using ostrel_fuzz::Require;
using namespace ostrel_monitor;

// A message quotes at most a word or two of the input, each cut to 60 characters as shown (an
// escaped byte shows as four).
constexpr size_t kLongestMessage = 1024;

// The machine the scenarios are checked against; the seeds and the dictionary name these GUIDs.
const std::vector<MachineEndpoint>& Endpoints() {
  static const std::vector<MachineEndpoint> endpoints = {
      {Widen("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"), eRender},
      {Widen("{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"), eRender},
      {Widen("{2D8E6A40-1B7C-4E95-A3F0-6C1D9B8E7A52}"), eCapture},
  };
  return endpoints;
}

bool HasControl(const String& text) {
  return std::any_of(text.begin(), text.end(), [](WCHAR c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

void CheckMessage(const std::string& message, int line, size_t lines, const std::string& what) {
  Require(!message.empty(), what + ": refused without a message");
  Require(message.size() <= kLongestMessage,
          what + ": a message of " + std::to_string(message.size()) + " bytes: " + message.substr(0, 200));
  Require(line >= 1 && static_cast<size_t>(line) <= lines,
          what + ": a message naming line " + std::to_string(line) + " of " + std::to_string(lines));
}

void CheckEvents(const std::vector<Event>& events, size_t lines) {
  Require(!events.empty(), "an accepted scenario without events");
  int64_t previous_time = 0;
  int previous_line = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    const std::string at = "the event of line " + std::to_string(event.line);
    Require(event.line > previous_line && static_cast<size_t>(event.line) <= lines, at + ": out of order");
    Require(event.milliseconds >= previous_time && event.milliseconds <= kMaxMilliseconds,
            at + ": a time out of order or past the bound: " + std::to_string(event.milliseconds));
    previous_time = event.milliseconds;
    previous_line = event.line;
    Require(event.kind != Event::kEnd || i + 1 == events.size(), at + ": 'end' is not the last event");
    switch (event.kind) {
      case Event::kHeadset:
        Require(event.index <= 999999, at + ": an index past 999999");
        break;
      case Event::kAdd:
      case Event::kRemove:
      case Event::kState:
        Require(IsGuid(Narrow(event.guid)), at + ": no endpoint GUID");
        Require(event.flow == eRender || event.flow == eCapture, at + ": no flow");
        break;
      case Event::kDefault:
        Require(event.guid.empty() || IsGuid(Narrow(event.guid)), at + ": no endpoint GUID");
        Require(event.role >= -1 && event.role < ERole_enum_count, at + ": no role");
        break;
      case Event::kSet:
        Require(!event.key.empty() && event.key.size() <= 512 * 256, at + ": no key, or one too long");
        Require(event.key.front() != '\\' && event.key.back() != '\\', at + ": an empty key name");
        Require(event.name.size() <= 16383, at + ": a value name past 16383 characters");
        Require(!HasControl(event.key) && !HasControl(event.name) && (event.is_dword || !HasControl(event.text)),
                at + ": a control character in a key, a name or a text");
        break;
      case Event::kFile:
        Require(!event.text.empty() && !HasControl(event.text), at + ": no path, or one with a control character");
        break;
      case Event::kEnd:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));

  std::vector<Event> events;
  ScenarioError error;
  if (ParseScenario(text, &events, &error)) {
    CheckEvents(events, lines);
    std::vector<Event> checked = events;
    ScenarioError check_error;
    if (CheckScenario(&checked, Endpoints(), &check_error)) {
      Require(checked.size() == events.size(), "the check changed the number of events");
    } else {
      CheckMessage(check_error.message, check_error.line, lines, "CheckScenario");
    }
  } else {
    Require(events.empty(), "a refused scenario with events");
    CheckMessage(error.message, error.line, lines, "ParseScenario");
  }

  // The same bytes as a command line, one argument a line.
  std::vector<std::string> arguments;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Options options;
  std::string problem;
  if (ParseOptions(arguments, &options, &problem)) {
    Require(options.duration_ms >= -1 && options.duration_ms <= kMaxMilliseconds,
            "a duration past the bound: " + std::to_string(options.duration_ms));
  } else {
    CheckMessage(problem, 1, 1, "ParseOptions");
  }
  return 0;
}
