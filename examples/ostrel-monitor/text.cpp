#include "text.h"

#include <cstdio>

namespace ostrel_monitor {
namespace {

constexpr unsigned kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0.
size_t Utf8Sequence(const std::string& text, size_t at, unsigned* code) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  unsigned value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static const unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || (value >= 0xD800 && value < 0xE000) || value > 0x10FFFF) return 0;
  *code = value;
  return length;
}

WCHAR Folded(WCHAR c) { return c >= 'a' && c <= 'z' ? static_cast<WCHAR>(c - 'a' + 'A') : c; }

}  // namespace

String Widen(const std::string& utf8) {
  String wide;
  wide.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    unsigned code = kReplacement;
    size_t length = Utf8Sequence(utf8, at, &code);
    if (length == 0) {
      code = kReplacement;
      length = 1;
    }
    at += length;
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

std::string Printable(const std::string& text, size_t limit) {
  std::string shown;
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    unsigned code = 0;
    size_t length = Utf8Sequence(text, at, &code);
    std::string next;
    if (length == 0 || code < 0x20 || code == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(text[at]));
      next = escaped;
      length = 1;
    } else {
      next = text.substr(at, length);
    }
    // An escape counts as the four characters it shows; any other character as one.
    const size_t width = next.size() > 1 && next[0] == '\\' ? next.size() : 1;
    if (columns + width > limit) return shown + "...";
    shown += next;
    columns += width;
    at += length;
  }
  return shown;
}

String Upper(const String& text) {
  String upper = text;
  for (WCHAR& c : upper) c = Folded(c);
  return upper;
}

bool SameName(const String& a, const String& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Folded(a[i]) != Folded(b[i])) return false;
  return true;
}

}  // namespace ostrel_monitor
