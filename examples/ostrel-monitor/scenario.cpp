#include "scenario.h"

#include <map>
#include <sstream>

#include "input.h"

namespace ostrel_monitor {
namespace {

// Windows' limits: a key name of 255 characters, a value name of 16383, 512 levels of keys.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyDepth = 512;

std::string Quoted(const std::string& text) { return "'" + Printable(text) + "'"; }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// The key path under HKLM, or a problem. Placeholders copied from an example ("...",
// "{GUID}") are refused: they would create keys that nothing reads.
bool KeyPath(const std::string& written, std::string* path, std::string* problem) {
  std::string rest;
  for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
    if (StartsWithNoCase(written, root)) rest = written.substr(std::string(root).size());
  }
  if (rest.empty()) {
    *problem = "set wants a key under HKLM\\, not " + Quoted(written);
    return false;
  }
  size_t depth = 0;
  for (size_t begin = 0; begin <= rest.size();) {
    size_t end = rest.find('\\', begin);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(begin, end - begin);
    if (name.empty()) {
      *problem = "an empty key name in " + Quoted(written);
      return false;
    }
    if (name.find_first_not_of('.') == std::string::npos) {
      *problem = Quoted(name) + " in the key path is a placeholder; write the key's full path";
      return false;
    }
    if (name.front() == '{' && name.back() == '}' && !IsGuid(name)) {
      *problem = Quoted(name) + " in the key path is a placeholder, not a GUID";
      return false;
    }
    if (Widen(name).size() > kMaxKeyNameChars) {
      *problem = "a key name longer than 255 characters in the key path";
      return false;
    }
    if (++depth > kMaxKeyDepth) {
      *problem = "a key path deeper than 512 keys";
      return false;
    }
    begin = end + 1;
  }
  *path = rest;
  return true;
}

bool DwordValue(const std::string& text, DWORD* value) {
  const std::string digits = text.substr(6);
  if (digits.empty() || digits.size() > 8) return false;
  DWORD number = 0;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    number = number << 4 | static_cast<DWORD>(digit);
  }
  *value = number;
  return true;
}

const char* FlowName(EDataFlow flow) { return flow == eCapture ? "capture" : "render"; }

}  // namespace

bool ParseScenario(const std::string& text, std::vector<Event>* events, ScenarioError* error) {
  std::vector<Event> parsed;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  int64_t previous = 0;
  int end_line = 0;
  auto fail = [&](const std::string& message) {
    error->line = number;
    error->message = message;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Word> words;
    std::string problem;
    if (!SplitWords(line, &words, &problem)) return fail(problem);
    if (words.empty()) continue;
    if (end_line) return fail("an event after 'end' (line " + std::to_string(end_line) + ") would never run");
    if (words.size() < 2) return fail("expected a time and an event, not " + Quoted(line));

    Event event;
    event.line = number;
    if (words[0].quoted || !ParseMilliseconds(words[0].text, &event.milliseconds))
      return fail(Quoted(words[0].text) + " is not a time: " + kTimeForm);
    if (event.milliseconds < previous)
      return fail("time " + Quoted(words[0].text) + " is earlier than the event before it");
    previous = event.milliseconds;

    const std::string& verb = words[1].text;
    auto arg = [&](size_t i) -> std::string { return i < words.size() ? words[i].text : std::string(); };
    auto guid = [&](size_t i) -> bool {
      if (!IsGuid(arg(i))) return fail(Quoted(arg(i)) + " is not an endpoint GUID in braces");
      event.guid = Widen(arg(i));
      return true;
    };
    auto flow = [&](size_t i) -> bool {
      if (arg(i).empty() || arg(i) == "render") event.flow = eRender;
      else if (arg(i) == "capture") event.flow = eCapture;
      else return fail(Quoted(arg(i)) + " is not render or capture");
      return true;
    };
    size_t expected = 2;
    if (verb == "headset") {
      event.kind = Event::kHeadset;
      if (arg(2) != "plug" && arg(2) != "unplug") return fail("headset wants plug or unplug and an APO endpoint index");
      event.plugged = arg(2) == "plug";
      if (words.size() < 4) return fail("headset " + arg(2) + " wants an APO endpoint index (0 for the first)");
      if (!ParseIndex(arg(3), &event.index))
        return fail(Quoted(arg(3)) + " is not an APO endpoint index (0 for the first)");
      expected = 4;
    } else if (verb == "add") {
      event.kind = Event::kAdd;
      if (!guid(2) || !flow(3)) return false;
      expected = 4;
    } else if (verb == "remove") {
      event.kind = Event::kRemove;
      if (!guid(2)) return false;
      expected = 3;
    } else if (verb == "state") {
      event.kind = Event::kState;
      if (!guid(2)) return false;
      const std::string& state = arg(3);
      if (state == "active") event.state = DEVICE_STATE_ACTIVE;
      else if (state == "disabled") event.state = DEVICE_STATE_DISABLED;
      else if (state == "notpresent") event.state = DEVICE_STATE_NOTPRESENT;
      else if (state == "unplugged") event.state = DEVICE_STATE_UNPLUGGED;
      else return fail(Quoted(state) + " is not active, disabled, notpresent or unplugged");
      expected = 4;
    } else if (verb == "default") {
      event.kind = Event::kDefault;
      if (arg(2) != "none" && !guid(2)) return false;
      if (!flow(3)) return false;
      const std::string& role = arg(4);
      if (role.empty() || role == "all") event.role = -1;
      else if (role == "console") event.role = eConsole;
      else if (role == "multimedia") event.role = eMultimedia;
      else if (role == "communications") event.role = eCommunications;
      else return fail(Quoted(role) + " is not console, multimedia, communications or all");
      expected = 5;
    } else if (verb == "set") {
      event.kind = Event::kSet;
      if (words.size() != 5) return fail("set wants a quoted key, a quoted value name and a value");
      if (!words[2].quoted || !words[3].quoted) return fail("set wants the key and the value name in double quotes");
      std::string key;
      if (!KeyPath(arg(2), &key, &problem)) return fail(problem);
      event.key = Widen(key);
      event.name = Widen(arg(3));
      if (event.name.size() > kMaxValueNameChars) return fail("a value name longer than 16383 characters");
      const Word& value = words[4];
      if (value.quoted) {
        event.text = Widen(value.text);
      } else if (value.text.compare(0, 6, "dword:") == 0) {
        if (!DwordValue(value.text, &event.dword))
          return fail(Quoted(value.text) + " is not dword: and 1 to 8 hex digits");
        event.is_dword = true;
      } else {
        return fail("the value " + Quoted(value.text) + " is neither dword:<hex> nor a text in double quotes");
      }
      expected = 5;
    } else if (verb == "file") {
      event.kind = Event::kFile;
      if (words.size() < 3 || !words[2].quoted || arg(2).empty())
        return fail("file wants a path in double quotes");
      event.text = Widen(arg(2));
      expected = 3;
    } else if (verb == "end") {
      event.kind = Event::kEnd;
      end_line = number;
    } else {
      return fail("unknown event " + Quoted(verb) + " (headset, add, remove, state, default, set, file or end)");
    }
    if (words.size() > expected) return fail("too many words for '" + verb + "': " + Quoted(words[expected].text));
    parsed.push_back(event);
  }
  if (parsed.empty()) {
    number = 1;
    return fail(text.empty() ? "empty file" : "no events, only comments and blank lines");
  }
  *events = std::move(parsed);
  return true;
}

bool CheckScenario(std::vector<Event>* events, const std::vector<MachineEndpoint>& endpoints,
                   ScenarioError* error) {
  // The endpoints present at each point, by their GUID as the registry compares it.
  std::map<String, EDataFlow> present;
  for (const MachineEndpoint& endpoint : endpoints) present[Upper(endpoint.guid)] = endpoint.flow;
  auto fail = [&](const Event& event, const std::string& message) {
    error->line = event.line;
    error->message = message;
    return false;
  };
  // The APO component's endpoints are the render endpoints present once the events at time 0
  // have run; headset events at time 0 give their jacks' states at the start.
  size_t apo_count = 0;
  bool counted = false;
  auto no_apo_endpoint = [&](const Event& event) {
    return fail(event, "there is no APO endpoint " + std::to_string(event.index) + ": the APO component has " +
                           (apo_count == 0 ? std::string("none")
                                           : std::to_string(apo_count) + " (0 to " + std::to_string(apo_count - 1) + ")"));
  };
  auto count_apo_endpoints = [&] {
    counted = true;
    for (const auto& endpoint : present) apo_count += endpoint.second == eRender;
    for (const Event& early : *events) {
      if (early.milliseconds > 0) break;
      if (early.kind == Event::kHeadset && early.index >= apo_count) return no_apo_endpoint(early);
    }
    return true;
  };
  for (Event& event : *events) {
    if (!counted && (event.milliseconds > 0 || event.kind == Event::kEnd) && !count_apo_endpoints()) return false;
    if (event.kind == Event::kHeadset && counted && event.index >= apo_count) return no_apo_endpoint(event);
    const std::string guid = Narrow(event.guid);
    switch (event.kind) {
      case Event::kAdd:
        present[Upper(event.guid)] = event.flow;
        break;
      case Event::kRemove:
      case Event::kState: {
        auto at = present.find(Upper(event.guid));
        if (at == present.end()) return fail(event, "no endpoint " + guid + " on the machine at this point");
        event.flow = at->second;
        if (event.kind == Event::kRemove) present.erase(at);
        break;
      }
      case Event::kDefault: {
        if (event.guid.empty()) break;
        auto at = present.find(Upper(event.guid));
        if (at == present.end()) return fail(event, "no endpoint " + guid + " on the machine at this point");
        if (at->second != event.flow)
          return fail(event, guid + " is a " + FlowName(at->second) + " endpoint, not " + FlowName(event.flow));
        break;
      }
      default:
        break;
    }
  }
  if (!counted && !count_apo_endpoints()) return false;
  return true;
}

}  // namespace ostrel_monitor
