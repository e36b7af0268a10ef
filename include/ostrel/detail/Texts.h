// What the inline C++ classes share to carry texts across the C interface. Not for hosts.
#pragma once

#include <cstddef>
#include <vector>

#include "ostrel/Text.h"
#include "ostrel/ostrel_c.h"

namespace Ostrel {
namespace detail {

// The library's zero-terminated text in the host's text type; false when it cannot be copied (no
// memory). A null text is empty text.
inline bool CopyText(const ostrel_char* text, String& out) noexcept {
  try {
    if (text)
      out.assign(text);
    else
      out.clear();
    return true;
  } catch (...) {
    return false;
  }
}

// Whether a text can cross the C interface whole: a zero-terminated text ends at its first null
// character, so a text with one inside would reach the library cut short.
inline bool CrossesWhole(const String& text) noexcept { return text.find(Char()) == String::npos; }

// A text that the library writes into the host's buffer (ostrel_result), asked again with the
// size it says it needs; empty text when it cannot be had (no memory, or an answer that keeps
// growing).
template <typename Ask>
String ReturnedText(Ask&& ask) noexcept {
  try {
    std::vector<ostrel_char> buffer(OSTREL_GUID_CHARS);
    for (int attempt = 0; attempt < 8; ++attempt) {
      size_t chars = buffer.size();
      const ostrel_result result = ask(buffer.data(), &chars);
      if (result == OSTREL_OK) return String(buffer.data());
      if (result != OSTREL_BUFFER_TOO_SMALL) break;
      buffer.resize(chars);
    }
  } catch (...) {
  }
  return String();
}

}  // namespace detail
}  // namespace Ostrel
