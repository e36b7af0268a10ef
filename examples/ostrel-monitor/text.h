// Text as the monitor reads and shows it: UTF-8 in files, options and output, UTF-16 towards
// Windows, and what a message may quote of a user's input.
#pragma once

#include <string>

#include "platform/win32.h"
#include "testing/text.h"

namespace ostrel_monitor {

using String = std::basic_string<WCHAR>;

// UTF-8 to UTF-16. A byte that does not begin or continue a well-formed sequence becomes U+FFFD,
// so that text from any file converts.
String Widen(const std::string& utf8);
// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD (testing/text.h).
using ostrel_testing::Narrow;

// `text` as a message may quote it: control characters, DEL and bytes that are no part of
// well-formed UTF-8 written as \xNN, and no wider than `limit` characters as shown, the rest
// cut to "...".
std::string Printable(const std::string& text, size_t limit = 60);

// Whether two registry names are the same name: Windows compares them without regard to case.
bool SameName(const String& a, const String& b);
// A registry name in the one spelling of all that SameName takes for it, for keys of a set or map.
String Upper(const String& text);

}  // namespace ostrel_monitor
