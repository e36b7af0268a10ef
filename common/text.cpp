#include "common/text.h"

#include <vector>

namespace Ostrel {

String Decimal(unsigned long long number) {
  String digits;
  do {
    digits.insert(digits.begin(), static_cast<Char>(TEXT('0') + number % 10));
    number /= 10;
  } while (number != 0);
  return digits;
}

String TailFrom(const String& text, Char mark) {
  auto at = text.rfind(mark);
  return at == String::npos ? String() : text.substr(at);
}

String TailAfter(const String& text, Char mark) {
  auto at = text.rfind(mark);
  return at == String::npos ? text : text.substr(at + 1);
}

bool MapToUpperInvariant(const String& text, String& upper) {
  if (text.empty()) {
    upper.clear();
    return true;
  }
  String mapped(text.size(), Char());
  int written = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                             static_cast<int>(text.size()), &mapped[0],
                             static_cast<int>(mapped.size()));
  if (written <= 0) return false;
  mapped.resize(static_cast<size_t>(written));
  upper = std::move(mapped);
  return true;
}

String ToUpperInvariant(const String& text) {
  String upper;
  return MapToUpperInvariant(text, upper) ? upper : text;
}

bool EqualsIgnoreCaseOrdinal(const String& left, const String& right) {
  return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

bool ContainsIgnoreCaseInvariant(const String& haystack, const String& needle) {
  return ToUpperInvariant(haystack).find(ToUpperInvariant(needle)) != String::npos;
}

String FromBstr(BSTR text) { return text ? String(text, SysStringLen(text)) : String(); }

}  // namespace Ostrel
