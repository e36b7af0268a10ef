// The words a user writes in a scenario line or an option: how a line splits into words, and the
// forms of a time, an index and a GUID. Each reader takes its form exactly or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_monitor {

struct Word {
  std::string text;
  bool quoted = false;  // written in double quotes
};

// Splits a line into words at blanks (spaces and tabs). A word in double quotes may hold blanks,
// '#' and \" or \\, which stand for themselves. A '#' outside quotes starts a comment that runs
// to the end of the line. False, with the problem, for an unterminated quote, a quote that
// touches another word, or a control character.
bool SplitWords(const std::string& line, std::vector<Word>* words, std::string* problem);

// Times are seconds, at most three decimals, written as digits with a decimal point
// ("2", "0.25"): no sign, exponent, hex, space, "inf" or "nan". The longest is a week.
constexpr int64_t kMaxMilliseconds = int64_t{7} * 24 * 3600 * 1000;
constexpr const char* kTimeForm = "seconds as digits with at most three decimals, up to 604800 (a week)";
bool ParseMilliseconds(const std::string& text, int64_t* milliseconds);

// A count or an index: decimal digits only, at most 999999.
bool ParseIndex(const std::string& text, size_t* index);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hex digits of either case.
bool IsGuid(const std::string& text);

}  // namespace ostrel_monitor
