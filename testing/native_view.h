// Where Windows keeps the audio stack's registry data, for the fakes and fixtures that put it
// there. The audio service, the APO and the codec's driver are 64-bit programs on 64-bit
// Windows: their keys (the endpoints under MMDevices, the APO's settings, the codec's state, the
// APO component's class registration) live in the 64-bit view, which a 32-bit process reaches
// only with KEY_WOW64_64KEY. 32-bit Windows has one view and ignores the flag.
#pragma once

#include <string>
#include <vector>

#include "common/owners.h"
#include "platform/win32.h"
#include "testing/text.h"

namespace ostrel_testing {

inline constexpr REGSAM kNativeView = KEY_WOW64_64KEY;

// Deletes `path` under `root` with everything below it, in `view`. RegDeleteTreeW takes no view:
// it opens the keys below in the process's default one. This walks the tree itself, each open
// naming the view, deepest keys first, without recursion. ERROR_FILE_NOT_FOUND when there is no
// such key; the first other error ends the walk.
inline LSTATUS DeleteTreeInView(HKEY root, const std::basic_string<WCHAR>& path, REGSAM view) {
  using Path = std::basic_string<WCHAR>;
  // A key whose deletion keeps failing to empty it (another thread adding keys as fast) ends the
  // walk rather than holding it for ever.
  constexpr int kMaxSteps = 1 << 20;
  std::vector<Path> pending{path};
  for (int step = 0; !pending.empty(); ++step) {
    if (step == kMaxSteps) return ERROR_CANTWRITE;
    const Path current = pending.back();
    WCHAR name[256];
    DWORD chars = 256;
    LSTATUS status;
    {
      Ostrel::UniqueKey key;
      status = RegOpenKeyExW(root, current.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | view, key.put());
      if (status != ERROR_SUCCESS) return status;
      status = RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    }  // closed before the key is deleted
    if (status == ERROR_SUCCESS) {
      pending.push_back(current + TEXT("\\") + Path(name, chars));
      continue;
    }
    if (status != ERROR_NO_MORE_ITEMS) return status;
    status = RegDeleteKeyExW(root, current.c_str(), view, 0);
    if (status != ERROR_SUCCESS) return status;
    pending.pop_back();
  }
  return ERROR_SUCCESS;
}

// Stores exactly `bytes` of `data` as the value `name` of `key`. RegSetValueExW counts a string's
// terminator that the caller left out when the character behind the data happens to be a null
// (Windows does so, and Wine with it), so a text stored without its terminator would come out
// terminated or not by whatever follows it in memory. The data go from a copy followed by a
// character that is not a null.
inline LSTATUS SetValueExactly(HKEY key, const WCHAR* name, DWORD type, const void* data, DWORD bytes) {
  std::vector<BYTE> staged(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  staged.insert(staged.end(), {0xFF, 0xFF, 0xFF});
  return RegSetValueExW(key, name, 0, type, staged.data(), bytes);
}

// Sets the value `name` of `path` under `root` (an empty name: the key's default value), in
// `view`, making the key and its parents as needed; the result of the first call that failed.
inline LSTATUS SetValueInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                              DWORD type, const void* data, DWORD bytes, REGSAM view) {
  Ostrel::UniqueKey key;
  const LSTATUS status =
      RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return SetValueExactly(key.get(), name.empty() ? nullptr : name.c_str(), type, data, bytes);
}

inline LSTATUS SetDwordInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                              DWORD value, REGSAM view) {
  return SetValueInView(root, path, name, REG_DWORD, &value, sizeof(value), view);
}

// A string value of `type` (REG_SZ, REG_EXPAND_SZ), with its terminating null.
inline LSTATUS SetStringInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                               const std::basic_string<WCHAR>& text, REGSAM view, DWORD type = REG_SZ) {
  return SetValueInView(root, path, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)),
                        view);
}

// Makes `path` under `root` (and its parents) in `view`, without values.
inline LSTATUS CreateKeyInView(HKEY root, const std::basic_string<WCHAR>& path, REGSAM view) {
  Ostrel::UniqueKey key;
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | view, nullptr, key.put(), nullptr);
}

// The type and bytes of the value `name` of `path` under `root`, in `view`, read in full; false,
// with `data` as it was or emptied, when it cannot be read.
inline bool ReadValueInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                            DWORD* type, std::vector<BYTE>* data, REGSAM view) {
  Ostrel::UniqueKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return false;
  DWORD bytes = 0;
  LSTATUS status = RegQueryValueExW(key.get(), name.c_str(), nullptr, type, nullptr, &bytes);
  if (status == ERROR_SUCCESS) {
    data->assign(bytes, 0);
    status = RegQueryValueExW(key.get(), name.c_str(), nullptr, type, data->data(), &bytes);
    data->resize(bytes);
  }
  return status == ERROR_SUCCESS;
}

// The REG_DWORD value `name` of `path` under `root`, in `view`; false when it cannot be read or
// is of another type or size.
inline bool ReadDwordInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                            DWORD* value, REGSAM view) {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (!ReadValueInView(root, path, name, &type, &data, view) || type != REG_DWORD || data.size() != 4) return false;
  *value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
  return true;
}

// The string value (REG_SZ or REG_EXPAND_SZ) `name` of `path` under `root`, in `view`, up to its
// first null; false when it cannot be read or is of another type.
inline bool ReadStringInView(HKEY root, const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name,
                             std::basic_string<WCHAR>* value, REGSAM view) {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (!ReadValueInView(root, path, name, &type, &data, view) || (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  *value = TextFromBytes(data);
  return true;
}

}  // namespace ostrel_testing
