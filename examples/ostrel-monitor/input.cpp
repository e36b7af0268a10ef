#include "input.h"

#include <cstdio>

#include "text.h"

namespace ostrel_monitor {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

std::string ControlProblem(char c, const std::string& line) {
  char text[64];
  std::snprintf(text, sizeof(text), "a control character (\\x%02x) in the line '", static_cast<unsigned char>(c));
  return text + Printable(line) + "'";
}

}  // namespace

bool SplitWords(const std::string& line, std::vector<Word>* words, std::string* problem) {
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (IsBlank(c)) {
      ++at;
      continue;
    }
    if (c == '#') return true;
    Word word;
    if (c == '"') {
      word.quoted = true;
      ++at;
      bool closed = false;
      while (at < line.size()) {
        char next = line[at++];
        if (next == '"') {
          closed = true;
          break;
        }
        if (next == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) next = line[at++];
        if (IsControl(next)) {
          *problem = ControlProblem(next, line);
          return false;
        }
        word.text.push_back(next);
      }
      if (!closed) {
        *problem = "a quoted text without its closing quote";
        return false;
      }
      if (at < line.size() && !IsBlank(line[at]) && line[at] != '#') {
        *problem = "a quoted text runs into the next word; put a blank between them";
        return false;
      }
    } else {
      while (at < line.size() && !IsBlank(line[at]) && line[at] != '#') {
        if (line[at] == '"') {
          *problem = "a quote inside the word '" + Printable(word.text) + "'; quote the whole word";
          return false;
        }
        if (IsControl(line[at])) {
          *problem = ControlProblem(line[at], line);
          return false;
        }
        word.text.push_back(line[at++]);
      }
    }
    words->push_back(word);
  }
  return true;
}

bool ParseMilliseconds(const std::string& text, int64_t* milliseconds) {
  size_t at = 0;
  int64_t whole = 0;
  // Seven digits hold any time up to the bound; more is out of range before it can overflow.
  while (at < text.size() && IsDigit(text[at])) {
    if (at == 7) return false;
    whole = whole * 10 + (text[at] - '0');
    ++at;
  }
  if (at == 0) return false;
  int64_t fraction = 0;
  if (at < text.size()) {
    if (text[at] != '.') return false;
    ++at;
    size_t decimals = 0;
    while (at < text.size() && IsDigit(text[at])) {
      if (decimals == 3) return false;
      fraction = fraction * 10 + (text[at] - '0');
      ++decimals;
      ++at;
    }
    if (decimals == 0 || at != text.size()) return false;
    for (; decimals < 3; ++decimals) fraction *= 10;
  }
  const int64_t total = whole * 1000 + fraction;
  if (total > kMaxMilliseconds) return false;
  *milliseconds = total;
  return true;
}

bool ParseIndex(const std::string& text, size_t* index) {
  if (text.empty() || text.size() > 6) return false;
  size_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *index = value;
  return true;
}

bool IsGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace ostrel_monitor
