// Registry reads shared by the subsystems. A read that fails leaves its out-parameter untouched.
#pragma once

#include <vector>

#include "common/owners.h"
#include "ostrel/Text.h"

namespace Ostrel {

// Opens `path` under `root`; an empty owner when the open fails.
UniqueKey OpenKey(HKEY root, const String& path, REGSAM access);

// At most four bytes of the value's data as a little-endian number, zero-extended when shorter;
// the type is not checked. Fails when the value is missing, longer than four bytes, or unreadable.
bool ReadDword(HKEY key, const WCHAR* name, DWORD& value);

// The value only when it is a REG_DWORD (read into a four-byte buffer).
bool ReadTypedDword(HKEY key, const WCHAR* name, DWORD& value);

// A string value of any length, REG_SZ or REG_EXPAND_SZ, up to its first null or the end of its
// data; the data is not trusted to be terminated or of even length. `type` receives the value's
// type when given.
bool ReadString(HKEY key, const WCHAR* name, String& value, DWORD* type = nullptr);

// The names of all subkeys, in the registry's enumeration order.
std::vector<String> SubKeyNames(HKEY key);

// The text of a registry data buffer of `bytes` bytes: up to its first null or its end, an odd
// last byte ignored.
String TextFromData(const BYTE* data, DWORD bytes);

}  // namespace Ostrel
