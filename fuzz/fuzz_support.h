// What the fuzzers share: a finding ends the process as a crash does, so that libFuzzer keeps the
// input that led to it and says so; and the model's and the machine fixture's complaints are
// findings too.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/model.h"
#include "testing/machine.h"

namespace ostrel_fuzz {

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "\n==ostrel fuzz finding== %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool condition, const std::string& what) {
  if (!condition) Finding(what);
}

// The complaints of the model that a fuzzer takes as known limits rather than findings, each
// named by the start of its message.
struct KnownLimit {
  const char* message_start;
};

// How often each known limit was met, said when the process ends, so that a run tells how much
// of its input the limits touched.
inline std::vector<std::pair<std::string, std::atomic<long>>>& KnownLimitsMet() {
  static std::vector<std::pair<std::string, std::atomic<long>>> met(8);
  return met;
}

// From now on a call the model does not implement is a finding, unless its message starts as one
// of `known` does (at most eight); and so is whatever the machine fixture finds left open when a
// Machine goes.
inline void TreatComplaintsAsFindings(std::vector<KnownLimit> known = {}) {
  if (known.size() > KnownLimitsMet().size()) Finding("more known limits than are counted");
  for (size_t i = 0; i < known.size(); ++i) KnownLimitsMet()[i].first = known[i].message_start;
  std::atexit([] {
    for (const auto& limit : KnownLimitsMet())
      if (limit.second > 0)
        std::fprintf(stderr, "known limit met %ld times: %s\n", limit.second.load(), limit.first.c_str());
  });
  model::SetUnsupportedHandler([known](const std::string& message) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (message.rfind(known[i].message_start, 0) == 0) {
        ++KnownLimitsMet()[i].second;
        return;
      }
    }
    Finding("the model met a call it does not implement: " + message);
  });
  ostrel_testing::Machine::SetLeakReporter(
      [](const std::string& message) { Finding("the machine fixture: " + message); });
}

}  // namespace ostrel_fuzz
