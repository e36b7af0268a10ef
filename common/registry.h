// Registry reads shared by the subsystems. A read that fails leaves its out-parameter untouched.
#pragma once

#include <vector>

#include "common/owners.h"
#include "ostrel/Text.h"

namespace Ostrel {

// The registry view of the audio stack's data. The audio service, the APO and the codec's driver
// are 64-bit programs on 64-bit Windows and keep their keys (the endpoints under MMDevices, the
// APO's settings, the codec's state, the APO component's class registration) in the 64-bit view,
// while a 32-bit process such as the product's sees the redirected 32-bit view unless it asks
// for the other. 32-bit Windows has one view and ignores the flag; a 64-bit process needs none.
// Windows keeps none of these keys among the keys that the two views share.
inline constexpr REGSAM kAudioStackView = KEY_WOW64_64KEY;

// Opens `path` under `root` (a predefined key, or a key that this function opened) in the audio
// stack's view, which every key the library reads or writes belongs to: Windows asks each open of
// a subkey to name the view again. An empty owner when the open fails.
UniqueKey OpenAudioStackKey(HKEY root, const String& path, REGSAM access);

// The value's data, of whatever type, as a little-endian number of at most four bytes,
// zero-extended when shorter. Fails when the value is missing, longer than four bytes, or
// unreadable. The speaker-type values are read so.
bool ReadDwordOfAnyType(HKEY key, const WCHAR* name, DWORD& value);

// The value only when it is a REG_DWORD of exactly four bytes. The codec state is read so.
bool ReadRegDword(HKEY key, const WCHAR* name, DWORD& value);

// A string value of any length, REG_SZ or REG_EXPAND_SZ, up to its first null or the end of its
// data; the data is not trusted to be terminated or of even length. `type` receives the value's
// type when given.
bool ReadString(HKEY key, const WCHAR* name, String& value, DWORD* type = nullptr);

// Writes a REG_DWORD of four bytes, or a REG_SZ of the text and its terminating null; the
// platform's result.
LSTATUS WriteDword(HKEY key, const WCHAR* name, DWORD value);
LSTATUS WriteString(HKEY key, const WCHAR* name, const String& value);

// The names of all subkeys, in the registry's enumeration order.
std::vector<String> SubKeyNames(HKEY key);

// The text of a registry data buffer of `bytes` bytes: up to its first null or its end, an odd
// last byte ignored.
String TextFromData(const BYTE* data, DWORD bytes);

}  // namespace Ostrel
