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

// The path of `child` below `parent`.
inline String SubkeyPath(const String& parent, const String& child) { return parent + TEXT('\\') + child; }

// Opens `path` under `root` (a predefined key, or a key that this function opened) in the audio
// stack's view, which every key the library reads or writes belongs to: Windows asks each open of
// a subkey to name the view again. An empty owner when the open fails; `result`, when given,
// receives what the open answered.
UniqueKey OpenAudioStackKey(HKEY root, const String& path, REGSAM access, LSTATUS* result = nullptr);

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
// The same read for a caller that must tell a value that is not there from one that could not be
// read: the registry's answer (ERROR_FILE_NOT_FOUND for a missing value; ERROR_MORE_DATA for one
// that kept growing while it was read), with the value's `type` on success, whatever the type.
// `value` receives the text only when the value is a string.
LSTATUS QueryString(HKEY key, const WCHAR* name, String& value, DWORD& type);

// Writes a REG_DWORD of four bytes, or a REG_SZ of the text and its terminating null; the
// platform's result.
LSTATUS WriteDword(HKEY key, const WCHAR* name, DWORD value);
LSTATUS WriteString(HKEY key, const WCHAR* name, const String& value);

// The names of all subkeys, in the registry's enumeration order.
std::vector<String> SubKeyNames(HKEY key);

// How a walk over a key's values reads each one: the room for its name in characters (the null
// included) and for its data in bytes, and whether data larger than that room is fetched in full.
// Without that, such a value ends the walk, as a name too long for its room always does.
struct ValueWalk {
  DWORD name_chars;
  DWORD data_bytes;
  bool fetch_larger_data;
};

// Walks the key's values in the registry's order, handing each one's type, data and data size in
// bytes to `visit` until it answers true; whether one did. The end of the values, and any
// failure to read one, end the walk with false. The data are not trusted to hold a null.
template <typename Visit>
bool AnyValue(HKEY key, const ValueWalk& walk, Visit&& visit) {
  // A value that grows again between a call and the next one larger is asked again a few times
  // at most: one that never fits ends the walk.
  constexpr DWORD kAttemptsPerValue = 8;
  std::vector<WCHAR> name(walk.name_chars);
  std::vector<BYTE> data(walk.data_bytes);
  for (DWORD index = 0, attempts = 0;;) {
    // Both rooms are given afresh to every call: the registry writes back what it used.
    DWORD name_chars = walk.name_chars;
    DWORD data_bytes = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LSTATUS status =
        RegEnumValueW(key, index, name.data(), &name_chars, nullptr, &type, data.data(), &data_bytes);
    if (status == ERROR_MORE_DATA && walk.fetch_larger_data && data_bytes > data.size() &&
        ++attempts < kAttemptsPerValue) {
      // The data need more room than they had: read the same value again with enough.
      data.resize(data_bytes);
      continue;
    }
    attempts = 0;
    if (status != ERROR_SUCCESS) return false;
    if (visit(type, static_cast<const BYTE*>(data.data()), data_bytes < data.size() ? data_bytes
                                                                                   : static_cast<DWORD>(data.size())))
      return true;
    ++index;
  }
}

// The text of a registry data buffer of `bytes` bytes: up to its first null or its end, an odd
// last byte ignored.
String TextFromData(const BYTE* data, DWORD bytes);

}  // namespace Ostrel
