// The library's operations report failure only in their results, never by an exception: what
// throws inside one (an allocation that fails, a thread that cannot be started) ends it with its
// neutral answer. These wrap the library's own work only, never a call of the host's callback,
// whose exceptions the library does not catch.
#pragma once

#include <utility>

namespace Ostrel {

template <typename Result, typename Operation>
Result NeutralOnThrow(Result neutral, Operation&& operation) noexcept {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    return neutral;
  }
}

template <typename Operation>
void NothingOnThrow(Operation&& operation) noexcept {
  try {
    std::forward<Operation>(operation)();
  } catch (...) {
  }
}

}  // namespace Ostrel
