// The monitor's own registry reads: strings of any length, read in the audio keys' view.
#include <gtest/gtest.h>

#include <map>

#include "common/owners.h"
#include "registry.h"
#include "testing/machine.h"
#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_monitor {
namespace {

using ostrel_testing::TextBytes;

const String kTestKey = TEXT("Software\\Zelvar Labs\\MonitorRegistryTest");

// A key of the test's own in the audio view, gone again when the test ends.
class TestKey {
 public:
  TestKey() {
    Remove();
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE | kAudioView,
                    nullptr, &m_Key, nullptr);
  }
  ~TestKey() {
    if (m_Key) RegCloseKey(m_Key);
    Remove();
  }
  HKEY get() const { return m_Key; }
  void Set(const String& name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExW(m_Key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }

 private:
  static void Remove() {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Zelvar Labs"), 0, KEY_ALL_ACCESS | kAudioView, &parent) ==
        ERROR_SUCCESS) {
      RegDeleteTreeW(parent, TEXT("MonitorRegistryTest"));
      RegCloseKey(parent);
    }
  }
  HKEY m_Key = nullptr;
};

TEST(MonitorRegistryTest, StringsOfAnyLengthReadInFull) {
  ostrel_testing::Machine machine;
  TestKey key;
  ASSERT_NE(key.get(), nullptr);
  // Before, the monitor read into 2048 bytes and failed on anything longer, where the library
  // reads on; 70000 characters is past any buffer a reader might pick.
  for (size_t chars : {0, 1, 1023, 1024, 1025, 4096, 70000}) {
    String text;
    for (size_t i = 0; i < chars; ++i) text.push_back(static_cast<WCHAR>('a' + i % 26));
    key.Set(TEXT("long"), REG_SZ, TextBytes(text));
    String read = TEXT("sentinel");
    DWORD type = REG_NONE;
    EXPECT_TRUE(ReadString(key.get(), TEXT("long"), &read, &type)) << chars;
    EXPECT_EQ(read, text) << chars << " characters read as " << read.size();
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  }
}

TEST(MonitorRegistryTest, StringDataAreNotTrustedToBeTerminated) {
  ostrel_testing::Machine machine;
  TestKey key;
  ASSERT_NE(key.get(), nullptr);
  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    String read;
  } cases[] = {
      {"no null", REG_SZ, TextBytes(TEXT("abc"), false), TEXT("abc")},
      {"an odd last byte", REG_SZ, {'a', 0, 'b', 0, 'c'}, TEXT("ab")},
      {"a null inside", REG_SZ, TextBytes(String(TEXT("ab")) + WCHAR() + TEXT("cd")), TEXT("ab")},
      {"no data", REG_SZ, {}, TEXT("")},
      {"expandable", REG_EXPAND_SZ, TextBytes(TEXT("%ProgramData%\\x")), TEXT("%ProgramData%\\x")},
  };
  for (const auto& test : cases) {
    key.Set(TEXT("v"), test.type, test.data);
    String read = TEXT("sentinel");
    EXPECT_TRUE(ReadString(key.get(), TEXT("v"), &read)) << test.what;
    EXPECT_EQ(read, test.read) << test.what;
  }
  // Not a string, or not there: false, and the out-value as it was.
  key.Set(TEXT("number"), REG_DWORD, {1, 0, 0, 0});
  key.Set(TEXT("list"), REG_MULTI_SZ, TextBytes(String(TEXT("a")) + WCHAR() + TEXT("b") + WCHAR()));
  for (const WCHAR* name : {TEXT("number"), TEXT("list"), TEXT("missing")}) {
    String read = TEXT("sentinel");
    EXPECT_FALSE(ReadString(key.get(), name, &read));
    EXPECT_EQ(read, TEXT("sentinel"));
  }
}

TEST(MonitorRegistryTest, ValuesAreEnumeratedWithTheirDataInFull) {
  ostrel_testing::Machine machine;
  TestKey key;
  ASSERT_NE(key.get(), nullptr);
  std::vector<BYTE> large(100000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7);
  key.Set(TEXT("small"), REG_DWORD, {1, 2, 3, 4});
  key.Set(TEXT("large"), REG_BINARY, large);
  key.Set(String(16383, 'n'), REG_NONE, {});
  std::vector<Value> values;
  ASSERT_TRUE(Values(key.get(), &values));
  // The order of values is the registry's own (Wine's is not Windows'): found by name.
  std::map<String, Value> by_name;
  for (const Value& value : values) by_name[value.name] = value;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name[TEXT("small")].data, (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(by_name[TEXT("large")].type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(by_name[TEXT("large")].data, large);
  EXPECT_EQ(by_name.count(String(16383, 'n')), 1u);
}

#ifndef _WIN32
// On 64-bit Windows a 32-bit monitor sees the audio keys only by asking for the 64-bit view.
TEST(MonitorRegistryTest, TheAudioKeysAreReadInThe64BitView) {
  ostrel_testing::Machine machine;
  model::SetWow64Process(true);
  const String properties =
      Properties(TEXT("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"));
  for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_32KEY)}) {
    Ostrel::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    const std::vector<BYTE> path = TextBytes(view == KEY_WOW64_64KEY ? TEXT("Software\\Zelvar Labs\\APO\\Sixty-four")
                                                                  : TEXT("Software\\Zelvar Labs\\APO\\Thirty-two"));
    ASSERT_EQ(RegSetValueExW(key.get(), kApoPathValue.c_str(), 0, REG_SZ, path.data(), static_cast<DWORD>(path.size())),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(ApoSettingsPath(TEXT("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}")), TEXT("Software\\Zelvar Labs\\APO\\Sixty-four"));
  String read;
  EXPECT_TRUE(ReadString(HKEY_LOCAL_MACHINE, properties, kApoPathValue.c_str(), &read));
  EXPECT_EQ(read, TEXT("Software\\Zelvar Labs\\APO\\Sixty-four"));
}
#endif

}  // namespace
}  // namespace ostrel_monitor
