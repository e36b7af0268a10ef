// What the fuzzers share: a finding ends the process as a crash does, so that libFuzzer keeps the
// input that led to it and says so; and the model's and the machine fixture's complaints are
// findings too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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

// From now on a call the model does not implement is a finding, unless its message starts as one
// of `known` does; and so is whatever the machine fixture finds left open when a Machine goes.
inline void TreatComplaintsAsFindings(std::vector<KnownLimit> known = {}) {
  model::SetUnsupportedHandler([known](const std::string& message) {
    for (const KnownLimit& limit : known)
      if (message.rfind(limit.message_start, 0) == 0) return;
    Finding("the model met a call it does not implement: " + message);
  });
  ostrel_testing::Machine::SetLeakReporter(
      [](const std::string& message) { Finding("the machine fixture: " + message); });
}

}  // namespace ostrel_fuzz
