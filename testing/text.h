// UTF-16 text as the tests, the test support and the example host show it (in messages, in
// comparisons a failure prints, and in the monitor's output) and as the registry holds it.
// Header-only, for programs that do not link the test library.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace ostrel_testing {

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD, so that any text converts and
// two texts that differ anywhere but in such a unit convert to texts that differ.
inline std::string Narrow(const std::basic_string<WCHAR>& text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = static_cast<char16_t>(text[i]);
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}

// `text` as the registry holds string data: UTF-16LE, with its terminating null unless
// `terminated` is false.
inline std::vector<BYTE> TextBytes(const std::basic_string<WCHAR>& text, bool terminated = true) {
  std::vector<BYTE> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (WCHAR c : text) {
    bytes.push_back(static_cast<BYTE>(static_cast<char16_t>(c) & 0xFF));
    bytes.push_back(static_cast<BYTE>(static_cast<char16_t>(c) >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// String data as the registry holds it, back to text: up to its first null, or all of it when it
// has none (an odd last byte is no character and is left out).
inline std::basic_string<WCHAR> TextFromBytes(const std::vector<BYTE>& bytes) {
  std::basic_string<WCHAR> text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto c = static_cast<WCHAR>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace ostrel_testing
