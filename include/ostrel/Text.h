// The text type of the library's public interface: UTF-16, as the Windows registry and Core Audio
// use it. On Windows a character is wchar_t; on the model of Windows it is char16_t, so that
// byte counts are the same on both.
#pragma once

#include <string>

namespace Ostrel {

#if defined(_WIN32)
using Char = wchar_t;
#else
using Char = char16_t;
#endif
using String = std::basic_string<Char>;

}  // namespace Ostrel
