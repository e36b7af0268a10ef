#include "export.h"

#include <cstdio>
#include <set>
#include <vector>

#include "host.h"
#include "registry.h"
#include "runners.h"
#include "testing/com_scope.h"

namespace ostrel_monitor {
namespace {

// The audio keys live in the 64-bit view on 64-bit Windows, where the 64-bit audio service and
// the APO keep them; OpenKey reads them there (registry.h), which is where the library reads
// them too. A capture of the 32-bit process's default view would hold none of them. The keys are
// named as testing/names.h spells them; Spelt() writes each as the registry spells it.
using ostrel_testing::names::kApoRoot;
using ostrel_testing::names::kApoServerKey;
using ostrel_testing::names::kIdtState;

// regedit's hex lists: no line longer than 80 columns, the backslash that continues it included;
// continuation lines start with two blanks.
constexpr size_t kHexColumns = 79;

bool UnderNoCase(const String& path, const String& root) {
  return path.size() > root.size() && path[root.size()] == '\\' && SameName(path.substr(0, root.size()), root);
}

// `path` with each key's name spelt as the registry holds it, as regedit writes it; the part
// that does not exist (or cannot be listed) as given.
String Spelt(HKEY root, const String& path) {
  String spelt;
  Key parent;
  bool listed = true;
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find('\\', begin);
    if (end == String::npos) end = path.size();
    String name = path.substr(begin, end - begin);
    if (listed) {
      listed = false;
      const HKEY list = spelt.empty() ? root : parent.get();
      for (const String& held : SubKeyNames(list)) {
        if (SameName(held, name)) {
          name = held;
          listed = true;
          break;
        }
      }
    }
    spelt += (spelt.empty() ? String() : String(TEXT("\\"))) + name;
    if (listed) {
      parent = OpenKey(root, spelt, KEY_ENUMERATE_SUB_KEYS);
      listed = static_cast<bool>(parent);
    }
    begin = end + 1;
  }
  return spelt;
}

class RegText {
 public:
  RegText() { Line(TEXT("Windows Registry Editor Version 5.00")); }

  // Writes the key at `path` under `root` and its values, once; false when it cannot be opened.
  bool WriteKey(HKEY root, const String& path, Key* opened = nullptr) {
    const String name = (root == HKEY_CLASSES_ROOT ? TEXT("HKEY_CLASSES_ROOT\\") : TEXT("HKEY_LOCAL_MACHINE\\")) + path;
    if (!m_Written.insert(Upper(name)).second) return false;
    Key key = OpenKey(root, path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
    if (!key) return false;
    std::vector<Value> values;
    Values(key.get(), &values);
    Line(String());
    Line(TEXT("[") + name + TEXT("]"));
    for (const Value& value : values) WriteValue(value);
    ++m_Keys;
    if (opened) *opened = std::move(key);
    return true;
  }

  // The key and every key under it, in the registry's order, without recursing per level.
  void WriteTree(HKEY root, const String& path) {
    std::vector<String> pending = {path};
    while (!pending.empty()) {
      const String next = pending.back();
      pending.pop_back();
      Key key;
      if (!WriteKey(root, next, &key)) continue;
      const std::vector<String> subkeys = SubKeyNames(key.get());
      for (auto subkey = subkeys.rbegin(); subkey != subkeys.rend(); ++subkey) pending.push_back(next + TEXT("\\") + *subkey);
    }
  }

  // UTF-16LE after its byte-order mark, as regedit writes it.
  std::string Bytes() const {
    const std::vector<BYTE> text = ostrel_testing::TextBytes(m_Text + TEXT("\r\n"), false);
    return "\xFF\xFE" + std::string(text.begin(), text.end());
  }

  size_t Keys() const { return m_Keys; }

 private:
  void Line(const String& line) { m_Text += line + TEXT("\r\n"); }

  static String Quoted(const String& text) {
    String quoted = TEXT("\"");
    for (WCHAR c : text) {
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return quoted + TEXT("\"");
  }

  // A string's data as a quoted text says it exactly: an even length, one null at the end and
  // none before it, and no line break that would end the line.
  static bool PlainText(const std::vector<BYTE>& data, String* text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    String read;
    for (size_t i = 0; i + 1 < data.size(); i += 2) read.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
    if (read.back() != 0) return false;
    read.pop_back();
    for (WCHAR c : read)
      if (c == 0 || c == '\r' || c == '\n') return false;
    *text = read;
    return true;
  }

  void WriteValue(const Value& value) {
    String line = value.name.empty() ? String(TEXT("@")) : Quoted(value.name);
    line += TEXT("=");
    String text;
    if (value.type == REG_SZ && PlainText(value.data, &text)) {
      Line(line + Quoted(text));
      return;
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
      const DWORD number = static_cast<DWORD>(value.data[0]) | static_cast<DWORD>(value.data[1]) << 8 |
                           static_cast<DWORD>(value.data[2]) << 16 | static_cast<DWORD>(value.data[3]) << 24;
      char hex[16];
      std::snprintf(hex, sizeof(hex), "dword:%08x", static_cast<unsigned>(number));
      Line(line + Widen(hex));
      return;
    }
    char type[16];
    if (value.type == REG_BINARY) std::snprintf(type, sizeof(type), "hex:");
    else std::snprintf(type, sizeof(type), "hex(%x):", static_cast<unsigned>(value.type));
    line += Widen(type);
    for (size_t i = 0; i < value.data.size(); ++i) {
      if (line.size() + 3 > kHexColumns) {
        Line(line + TEXT("\\"));
        line = TEXT("  ");
      }
      char byte[8];
      std::snprintf(byte, sizeof(byte), i + 1 < value.data.size() ? "%02x," : "%02x", value.data[i]);
      line += Widen(byte);
    }
    Line(line);
  }

  String m_Text;
  std::set<String> m_Written;  // full key names as the registry compares them
  size_t m_Keys = 0;
};

}  // namespace

std::string ExportAudioKeys(size_t* keys) {
  RegText out;
  // The render endpoint list: each endpoint with its device and effect properties.
  const String render = Spelt(HKEY_LOCAL_MACHINE, kRenderList);
  std::vector<String> endpoints;
  Key list;
  if (out.WriteKey(HKEY_LOCAL_MACHINE, render, &list)) endpoints = SubKeyNames(list.get());
  for (const String& endpoint : endpoints) {
    const String path = render + TEXT("\\") + endpoint;
    Key key;
    if (!out.WriteKey(HKEY_LOCAL_MACHINE, path, &key)) continue;
    for (const String& subkey : SubKeyNames(key.get()))
      if (SameName(subkey, TEXT("Properties")) || SameName(subkey, TEXT("FxProperties")))
        out.WriteKey(HKEY_LOCAL_MACHINE, path + TEXT("\\") + subkey);
  }
  // The APO's keys, and an endpoint's settings key that its property puts elsewhere.
  out.WriteTree(HKEY_LOCAL_MACHINE, Spelt(HKEY_LOCAL_MACHINE, kApoRoot));
  for (const String& endpoint : endpoints) {
    const String settings = ApoSettingsPath(endpoint);
    if (!UnderNoCase(settings, kApoRoot) && !SameName(settings, kApoRoot))
      out.WriteKey(HKEY_LOCAL_MACHINE, Spelt(HKEY_LOCAL_MACHINE, settings));
  }
  out.WriteKey(HKEY_LOCAL_MACHINE, Spelt(HKEY_LOCAL_MACHINE, kIdtState));
  out.WriteKey(HKEY_CLASSES_ROOT, Spelt(HKEY_CLASSES_ROOT, kApoServerKey + TEXT("\\InprocServer32")));
  if (keys) *keys = out.Keys();
  return out.Bytes();
}

#ifdef _WIN32

int RunExport(const Options& options) {
  // Core Audio lists the endpoints first: an implementation that writes its endpoint keys when it
  // is first used (Wine's does) has them in the registry then; on Windows they are there anyway.
  size_t listed = 0;
  {
    ostrel_testing::ComScope com;
    listed = RenderEndpoints().size();
  }
  size_t keys = 0;
  const std::string bytes = ExportAudioKeys(&keys);
  const String path = Widen(options.export_path);
  const HANDLE opened =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW fails with INVALID_HANDLE_VALUE, which is no handle for the owner to close.
  if (opened == INVALID_HANDLE_VALUE)
    return Refuse(options.export_path + ": cannot be written (error " + std::to_string(GetLastError()) + ")");
  const Ostrel::UniqueHandle file(opened);
  DWORD written = 0;
  const bool done = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
  const DWORD error = GetLastError();
  if (!done) return Refuse(options.export_path + ": cannot be written (error " + std::to_string(error) + ")");
  std::printf("ostrel-monitor: wrote %lu keys to %s (Core Audio lists %lu render endpoints)\n",
              static_cast<unsigned long>(keys), options.export_path.c_str(), static_cast<unsigned long>(listed));
  return 0;
}

#else

int RunExport(const Options&) {
  return Refuse("--export captures a real Windows machine: run ostrel-monitor.exe --export FILE.reg there; "
                "--machine FILE.reg then runs the file here");
}

#endif

}  // namespace ostrel_monitor
