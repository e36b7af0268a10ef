// Comparing and case-mapping text, for the locales the library names: the user's and the
// system's default (both English in the model) and the invariant locale.
//
// CompareStringW on Windows sorts linguistically. The model compares in two passes, as that
// sort does for plain text: first without regard to case (letters and digits in their ordinal
// order, which the linguistic order shares for ASCII), then, for strings equal but for case,
// small letters before capitals. Characters that the linguistic sort ignores altogether (the soft
// hyphen) are passed over, so that "Soft\u00ADware" equals "Software" as it does on Windows.
// Where the first difference involves anything else (punctuation, symbols, letters outside
// ASCII), the linguistic order is not modelled: the call fails loudly. Equality is always
// answered.
//
// CompareStringOrdinal compares code units, folding case through the same upper-case table as the
// registry's names.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/model/internal.h"

namespace model {
namespace {

// ERROR_INVALID_FLAGS, what Windows answers for flags a function does not know.
constexpr DWORD kErrorInvalidFlags = 1004;

using internal::Proceed;

bool KnownLocale(LCID locale) {
  return locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT ||
         locale == LOCALE_INVARIANT;
}

// The text a (pointer, length) pair names; -1 means up to the terminating null.
bool Span(const WCHAR* text, int chars, std::basic_string<WCHAR>* out) {
  if (!text || chars < -1) return false;
  if (chars == -1) {
    *out = text;
  } else {
    out->assign(text, static_cast<size_t>(chars));
  }
  return true;
}

// What the linguistic sort ignores: a soft hyphen marks where a word may break and is no
// character of the text.
constexpr WCHAR kSoftHyphen = 0x00AD;

wstring WithoutIgnorable(const wstring& text) {
  wstring kept;
  kept.reserve(text.size());
  for (WCHAR c : text)
    if (c != kSoftHyphen) kept.push_back(c);
  return kept;
}

bool IsAsciiAlphanumeric(WCHAR c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

int Compare(DWORD flags, const wstring& left, const wstring& right) {
  const size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    WCHAR l = internal::UpperCase(left[i]);
    WCHAR r = internal::UpperCase(right[i]);
    if (l == r) continue;
    if (!IsAsciiAlphanumeric(l) || !IsAsciiAlphanumeric(r)) {
      Unsupported("CompareStringW: the linguistic order of punctuation, symbols and letters "
                  "outside ASCII");
      SetLastError(ERROR_NOT_SUPPORTED);
      return 0;
    }
    return l < r ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (left.size() != right.size())
    return left.size() < right.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  if (flags & NORM_IGNORECASE) return CSTR_EQUAL;
  for (size_t i = 0; i < common; ++i) {
    if (left[i] == right[i]) continue;
    // Equal but for case here: the small letter sorts first.
    const bool left_small = internal::UpperCase(left[i]) != left[i];
    return left_small ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  return CSTR_EQUAL;
}

}  // namespace
}  // namespace model

using namespace model;

int CompareStringW(LCID locale, DWORD flags, PCNZWCH left, int left_chars, PCNZWCH right,
                   int right_chars) {
  if (!Proceed("CompareStringW")) return 0;
  if (!KnownLocale(locale)) {
    Unsupported("CompareStringW: locales other than the default and invariant ones");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~static_cast<DWORD>(NORM_IGNORECASE)) {
    Unsupported("CompareStringW: flags other than NORM_IGNORECASE");
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  wstring a, b;
  if (!Span(left, left_chars, &a) || !Span(right, right_chars, &b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Compare(flags, WithoutIgnorable(a), WithoutIgnorable(b));
}

int CompareStringOrdinal(LPCWCH left, int left_chars, LPCWCH right, int right_chars, BOOL ignore_case) {
  if (!Proceed("CompareStringOrdinal")) return 0;
  wstring a, b;
  if (!Span(left, left_chars, &a) || !Span(right, right_chars, &b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const WCHAR l = ignore_case ? internal::UpperCase(a[i]) : a[i];
    const WCHAR r = ignore_case ? internal::UpperCase(b[i]) : b[i];
    if (l != r) return l < r ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  return CSTR_EQUAL;
}

int LCMapStringW(LCID locale, DWORD flags, LPCWSTR source, int source_chars, LPWSTR destination,
                 int destination_chars) {
  if (!Proceed("LCMapStringW")) return 0;
  if (!KnownLocale(locale)) {
    Unsupported("LCMapStringW: locales other than the default and invariant ones");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags != LCMAP_UPPERCASE && flags != LCMAP_LOWERCASE) {
    Unsupported("LCMapStringW: mappings other than LCMAP_UPPERCASE or LCMAP_LOWERCASE alone");
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  if (!source || source_chars == 0 || source_chars < -1 || destination_chars < 0 ||
      (destination_chars > 0 && !destination)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminating null is part of the text mapped, and of the count returned.
  const size_t length = source_chars == -1 ? std::char_traits<WCHAR>::length(source) + 1
                                           : static_cast<size_t>(source_chars);
  if (destination_chars == 0) return static_cast<int>(length);
  if (static_cast<size_t>(destination_chars) < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Mapped through a copy, so that the destination may be the source itself.
  std::vector<WCHAR> mapped(source, source + length);
  for (WCHAR& c : mapped)
    c = flags == LCMAP_UPPERCASE ? internal::UpperCase(c) : internal::LowerCase(c);
  std::copy(mapped.begin(), mapped.end(), destination);
  return static_cast<int>(length);
}
