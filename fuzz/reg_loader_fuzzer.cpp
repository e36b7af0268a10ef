// The .reg loader over any bytes as a file: the machine fixture's loader as tests and the example
// host feed it, on a fresh machine of the model each time.
//
// Besides a crash, a sanitizer report, a key left open or a call the model does not implement, a
// finding is:
// - a refused file without a message, or with one that names no line of the file or runs past a
//   readable length (a message quotes the file cut short, never a whole line);
// - a file refused while it was read that changed the registry: the whole text is read before
//   anything is written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/win32.h"
#include "testing/machine.h"
#include "testing/reg_loader.h"

namespace {

using String = std::basic_string<WCHAR>;

// A message quotes at most two pieces of the file, each cut to 60 characters (an escaped one
// shows as up to six), beside its own words and the line's number.
constexpr size_t kLongestMessage = 1024;
// Walking a registry that a fuzzer made has to end: 512 levels below a root, and a bounded number
// of keys and values in all (a file that small cannot hold more).
constexpr size_t kMostKeysWalked = 1 << 20;

// Every key and value of HKLM and HKCR in both registry views, as one text: what a refused file
// must leave as it found it.
std::string Snapshot() {
  std::string out;
  struct Pending {
    HKEY root;
    REGSAM view;
    String path;
  };
  std::vector<Pending> pending;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT})
    for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_32KEY)})
      pending.push_back({root, view, String()});
  static std::vector<WCHAR> name(16384);
  static std::vector<BYTE> data;
  for (size_t walked = 0; !pending.empty(); ++walked) {
    ostrel_fuzz::Require(walked < kMostKeysWalked, "the registry holds more keys than a file can make");
    Pending next = pending.back();
    pending.pop_back();
    HKEY key = nullptr;
    if (RegOpenKeyExW(next.root, next.path.c_str(), 0, KEY_READ | next.view, &key) != ERROR_SUCCESS) {
      out += "(cannot open)\n";
      continue;
    }
    out += (next.root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCR") +
           std::to_string(next.view) + "\\";
    for (WCHAR c : next.path) out += std::to_string(static_cast<unsigned>(c)) + ",";
    out += "\n";
    for (DWORD index = 0;; ++index) {
      DWORD chars = static_cast<DWORD>(name.size());
      if (RegEnumKeyExW(key, index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      String child = next.path.empty() ? String() : next.path + TEXT("\\");
      pending.push_back({next.root, next.view, child + String(name.data(), chars)});
    }
    for (DWORD index = 0;; ++index) {
      DWORD chars = static_cast<DWORD>(name.size());
      DWORD type = REG_NONE;
      DWORD bytes = 0;
      LSTATUS status = RegEnumValueW(key, index, name.data(), &chars, nullptr, &type, nullptr, &bytes);
      if (status != ERROR_SUCCESS) break;
      data.assign(bytes + 1, 0);
      chars = static_cast<DWORD>(name.size());
      status = RegEnumValueW(key, index, name.data(), &chars, nullptr, &type, data.data(), &bytes);
      if (status != ERROR_SUCCESS) break;
      out += "  " + std::to_string(type) + " ";
      for (DWORD i = 0; i < chars; ++i) out += std::to_string(static_cast<unsigned>(name[i])) + ",";
      out += " =";
      for (DWORD i = 0; i < bytes; ++i) out += " " + std::to_string(data[i]);
      out += "\n";
    }
    RegCloseKey(key);
  }
  return out;
}

// The calls that write a read file: their failure comes after the whole text was read, and what
// the lines before wrote stays written.
bool FailedWhileWriting(const std::string& message) {
  for (const char* call : {"RegCreateKeyExW(", "RegDeleteTreeW(", "RegSetValueExW(", "RegDeleteValueW("})
    if (message.rfind(call, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel_fuzz::TreatComplaintsAsFindings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_testing::Machine machine;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Every machine starts as the same fresh one.
  static const std::string fresh = Snapshot();

  ostrel_testing::RegLoadError error;
  if (ostrel_testing::LoadRegText(text, "fuzz.reg", &error)) return 0;

  const std::string message = ostrel_testing::FormatRegLoadError(error);
  ostrel_fuzz::Require(!error.message.empty(), "a refused file without a message");
  ostrel_fuzz::Require(message.size() <= kLongestMessage,
                       "a message of " + std::to_string(message.size()) + " bytes: " + message.substr(0, 200));
  // Lines are counted at '\n', in whatever encoding; a UTF-16 file has at most as many.
  const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ostrel_fuzz::Require(error.line >= 0 && static_cast<size_t>(error.line) <= lines,
                       "a message naming line " + std::to_string(error.line) + " of " +
                           std::to_string(lines) + ": " + message);
  if (!FailedWhileWriting(error.message))
    ostrel_fuzz::Require(Snapshot() == fresh, "a file refused while it was read changed the registry: " + message);
  return 0;
}
