#include "common/registry.h"

#include <vector>

namespace Ostrel {
namespace {

constexpr size_t kFirstStringBytes = 512;

}  // namespace

UniqueKey OpenAudioStackKey(HKEY root, const String& path, REGSAM access, LSTATUS* result) {
  UniqueKey key;
  const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, access | kAudioStackView, key.put());
  if (status != ERROR_SUCCESS) key.abandon();
  if (result) *result = status;
  return key;
}

bool ReadDwordOfAnyType(HKEY key, const WCHAR* name, DWORD& value) {
  BYTE data[4] = {0, 0, 0, 0};
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return false;
  DWORD number = 0;
  for (DWORD i = 0; i < size && i < 4; ++i) number |= static_cast<DWORD>(data[i]) << (8 * i);
  value = number;
  return true;
}

bool ReadRegDword(HKEY key, const WCHAR* name, DWORD& value) {
  BYTE data[4] = {0, 0, 0, 0};
  DWORD size = sizeof(data);
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  if (type != REG_DWORD || size != 4) return false;
  value = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
          static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
  return true;
}

String TextFromData(const BYTE* data, DWORD bytes) {
  String text;
  text.reserve(bytes / sizeof(WCHAR));
  for (DWORD i = 0; i + 1 < bytes; i += 2) {
    Char c = static_cast<Char>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

LSTATUS QueryString(HKEY key, const WCHAR* name, String& value, DWORD& type) {
  // Room for the strings the library reads (class ids, paths of files and keys) at the first
  // call: each call that is too small costs another round trip to the registry.
  std::vector<BYTE> data(kFirstStringBytes, 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD found = REG_NONE;
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &found, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // The value grew or is larger than the buffer: try again with the size it needs now.
      data.assign(size + 2, 0);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    if (found == REG_SZ || found == REG_EXPAND_SZ) value = TextFromData(data.data(), size);
    type = found;
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

bool ReadString(HKEY key, const WCHAR* name, String& value, DWORD* type_out) {
  String text;
  DWORD type = REG_NONE;
  if (QueryString(key, name, text, type) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  value = std::move(text);
  if (type_out) *type_out = type;
  return true;
}

LSTATUS WriteDword(HKEY key, const WCHAR* name, DWORD value) {
  const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return RegSetValueExW(key, name, 0, REG_DWORD, data, sizeof(data));
}

LSTATUS WriteString(HKEY key, const WCHAR* name, const String& value) {
  // The data are the characters and the null after them, as bytes in the platform's order.
  const auto* data = static_cast<const BYTE*>(static_cast<const void*>(value.c_str()));
  return RegSetValueExW(key, name, 0, REG_SZ, data, static_cast<DWORD>((value.size() + 1) * sizeof(Char)));
}

std::vector<String> SubKeyNames(HKEY key) {
  std::vector<String> names;
  // Key names are at most 255 characters.
  WCHAR name[256];
  for (DWORD index = 0;; ++index) {
    DWORD chars = 256;
    LSTATUS status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

}  // namespace Ostrel
