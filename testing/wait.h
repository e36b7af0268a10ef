// Waiting for a state that another thread brings about, bounded so that a hang ends the wait
// instead of stalling the program: for the tests, the benchmarks and the stress round alike.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel_testing {

// Polls `done` every `step` until it holds or `patience` is over; the last answer. It sleeps
// with the standard library, not the platform's Sleep, so that waiting shows up in none of the
// model's counts of the calls the code under test makes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds patience = std::chrono::seconds(5),
                      std::chrono::microseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace ostrel_testing
