// Text helpers shared by the subsystems.
#pragma once

#include "ostrel/Text.h"
#include "platform/win32.h"

namespace Ostrel {

String Decimal(unsigned long long number);

// From the last `mark` to the end, the mark included; empty text when there is none.
String TailFrom(const String& text, Char mark);
// After the last `mark`; the whole text when there is none.
String TailAfter(const String& text, Char mark);

// Upper case independent of the user's locale; the text as it is when the platform cannot map it.
String ToUpperInvariant(const String& text);
// The same mapping for a caller that must know it was made: false, with the platform's error in
// GetLastError(), when it could not be.
bool MapToUpperInvariant(const String& text, String& upper);
// Whole-string equality without regard to letter case, as the registry compares names: code
// unit by code unit, case folded the same in every locale. A linguistic comparison would be
// wrong here: it ignores some characters altogether (a soft hyphen), so that two names which the
// registry keeps apart would be taken for one.
bool EqualsIgnoreCaseOrdinal(const String& left, const String& right);
// Whether `needle` occurs in `haystack`, case ignored independently of the user's locale.
bool ContainsIgnoreCaseInvariant(const String& haystack, const String& needle);

// A null BSTR counts as empty text.
String FromBstr(BSTR text);

}  // namespace Ostrel
