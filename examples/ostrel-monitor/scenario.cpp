#include "scenario.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace ostrel_monitor {
namespace {

// Splits a line into words; a word in double quotes may hold blanks, and \" or \\ inside it
// stand for themselves.
bool Words(const std::string& line, std::vector<std::string>* words, std::string* problem) {
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    std::string word;
    if (line[at] == '"') {
      ++at;
      bool closed = false;
      while (at < line.size()) {
        char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) c = line[at++];
        word.push_back(c);
      }
      if (!closed) {
        *problem = "unterminated quoted text";
        return false;
      }
    } else {
      while (at < line.size() && line[at] != ' ' && line[at] != '\t') word.push_back(line[at++]);
    }
    words->push_back(word);
  }
  return true;
}

bool IsGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    char c = text[i];
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

String Widen(const std::string& utf8) {
  String wide;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) code = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<WCHAR>(code));
    }
  }
  return wide;
}

std::string Narrow(const String& text) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned code = static_cast<unsigned>(text[i]);
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(text[++i]) - 0xDC00);
    }
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | code >> 6));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | code >> 12));
      utf8.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | code >> 18));
      utf8.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}

bool ParseScenario(const std::string& text, std::vector<Event>* events, ScenarioError* error) {
  std::vector<Event> parsed;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  double previous = 0;
  auto fail = [&](const std::string& message) {
    error->line = number;
    error->message = message;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    std::string problem;
    if (!Words(line, &words, &problem)) return fail(problem);
    if (words.empty() || words[0][0] == '#') continue;
    if (words.size() < 2) return fail("expected a time and an event");

    Event event;
    event.line = number;
    char* end = nullptr;
    event.seconds = std::strtod(words[0].c_str(), &end);
    if (end == words[0].c_str() || *end != 0 || event.seconds < 0)
      return fail("'" + words[0] + "' is not a time in seconds");
    if (event.seconds < previous) return fail("time " + words[0] + " is earlier than the event before it");
    previous = event.seconds;

    const std::string& verb = words[1];
    auto arg = [&](size_t i) -> std::string { return i < words.size() ? words[i] : std::string(); };
    auto guid = [&](size_t i) -> bool {
      if (!IsGuid(arg(i))) return fail("'" + arg(i) + "' is not an endpoint GUID in braces");
      event.guid = Widen(arg(i));
      return true;
    };
    auto flow = [&](size_t i) -> bool {
      if (arg(i).empty() || arg(i) == "render") event.flow = eRender;
      else if (arg(i) == "capture") event.flow = eCapture;
      else return fail("'" + arg(i) + "' is not render or capture");
      return true;
    };
    size_t expected = 2;
    if (verb == "headset") {
      event.kind = Event::kHeadset;
      if (arg(2) != "plug" && arg(2) != "unplug") return fail("headset wants plug or unplug");
      event.plugged = arg(2) == "plug";
      if (!arg(3).empty()) event.index = std::atoi(arg(3).c_str());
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
      else return fail("'" + state + "' is not active, disabled, notpresent or unplugged");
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
      else return fail("'" + role + "' is not console, multimedia, communications or all");
      expected = 5;
    } else if (verb == "set") {
      event.kind = Event::kSet;
      std::string key = arg(2);
      for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
        if (key.compare(0, std::string(root).size(), root) == 0) key = key.substr(std::string(root).size());
      }
      if (key.empty() || key == arg(2)) return fail("set wants a key under HKLM");
      if (words.size() != 5) return fail("set wants a key, a value name and a value");
      event.key = Widen(key);
      event.name = Widen(arg(3));
      const std::string& value = arg(4);
      if (value.compare(0, 6, "dword:") == 0) {
        std::string digits = value.substr(6);
        char* stop = nullptr;
        unsigned long number = std::strtoul(digits.c_str(), &stop, 16);
        if (digits.empty() || digits.size() > 8 || *stop != 0) return fail("'" + value + "' is not dword:<hex>");
        event.is_dword = true;
        event.dword = static_cast<DWORD>(number);
      } else {
        event.text = Widen(value);
      }
      expected = 5;
    } else if (verb == "file") {
      event.kind = Event::kFile;
      if (arg(2).empty()) return fail("file wants a path");
      event.text = Widen(arg(2));
      expected = 3;
    } else if (verb == "end") {
      event.kind = Event::kEnd;
    } else {
      return fail("unknown event '" + verb + "'");
    }
    if (words.size() > expected) return fail("too many words for '" + verb + "'");
    parsed.push_back(event);
  }
  *events = std::move(parsed);
  return true;
}

}  // namespace ostrel_monitor
