#include "registry.h"

namespace ostrel_monitor {
namespace {

// A value that keeps growing between the size query and the read is given up after this many
// reads: a value does not change that often, so more means something is wrong.
constexpr int kReadAttempts = 8;
// Value names are at most 16383 characters, key names 255.
constexpr DWORD kValueNameChars = 16384;
constexpr DWORD kKeyNameChars = 256;

}  // namespace

Key OpenKey(HKEY root, const String& path, REGSAM access) {
  Key key;
  // A failed open's out-parameter is not a key of ours.
  if (RegOpenKeyExW(root, path.c_str(), 0, access | kAudioView, key.put()) != ERROR_SUCCESS) key.abandon();
  return key;
}

bool ReadValue(HKEY key, const WCHAR* name, DWORD* type, std::vector<BYTE>* data) {
  std::vector<BYTE> buffer(256);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    DWORD read_type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &read_type, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // Too small for the value as it is now: read it again with the size it asked for.
      if (size <= buffer.size()) return false;
      buffer.assign(size, 0);
      continue;
    }
    if (status != ERROR_SUCCESS) return false;
    buffer.resize(size);
    *type = read_type;
    *data = std::move(buffer);
    return true;
  }
  return false;
}

bool ReadString(HKEY key, const WCHAR* name, String* value, DWORD* type) {
  DWORD read_type = REG_NONE;
  std::vector<BYTE> data;
  if (!ReadValue(key, name, &read_type, &data)) return false;
  if (read_type != REG_SZ && read_type != REG_EXPAND_SZ) return false;
  String text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    WCHAR c = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  *value = std::move(text);
  if (type) *type = read_type;
  return true;
}

bool ReadString(HKEY root, const String& path, const WCHAR* name, String* value) {
  const Key key = OpenKey(root, path);
  return key && ReadString(key.get(), name, value);
}

std::vector<String> SubKeyNames(HKEY key) {
  std::vector<String> names;
  WCHAR name[kKeyNameChars];
  for (DWORD index = 0;; ++index) {
    DWORD chars = kKeyNameChars;
    if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

bool Values(HKEY key, std::vector<Value>* values) {
  std::vector<Value> read;
  String name(kValueNameChars, WCHAR());
  std::vector<BYTE> data(256);
  for (DWORD index = 0;; ++index) {
    bool done = false;
    for (int attempt = 0; attempt < kReadAttempts && !done; ++attempt) {
      DWORD name_chars = kValueNameChars;
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      LSTATUS status = RegEnumValueW(key, index, &name[0], &name_chars, nullptr, &type, data.data(), &size);
      if (status == ERROR_NO_MORE_ITEMS) {
        *values = std::move(read);
        return true;
      }
      if (status == ERROR_MORE_DATA) {
        // Only the data can outgrow its buffer: the name buffer holds the longest name.
        if (size <= data.size()) return false;
        data.assign(size, 0);
        continue;
      }
      if (status != ERROR_SUCCESS) return false;
      read.push_back({String(name.data(), name_chars), type, std::vector<BYTE>(data.begin(), data.begin() + size)});
      done = true;
    }
    if (!done) return false;
  }
}

String ApoSettingsPath(const String& guid) {
  String path;
  if (ReadString(HKEY_LOCAL_MACHINE, Properties(guid), kApoPathValue.c_str(), &path)) return path;
  return ApoPath(guid);
}

}  // namespace ostrel_monitor
