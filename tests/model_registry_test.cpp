// The registry as the library relies on it: names without regard to case, enumeration order,
// raw value data, access rights, buffer sizes, deleted keys and change notification. Written
// against the Win32 API alone, so that the same tests check the model natively and Windows in
// the Windows build; the model-only part at the end checks fault injection, accounting and the
// registry views.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/machine.h"
#include "testing/native_view.h"
#include "testing/text.h"
#ifndef _WIN32
#  include "platform/model/model.h"
#endif

namespace {

using ostrel_testing::TextBytes;
using String = std::basic_string<WCHAR>;
using Bytes = std::vector<BYTE>;

constexpr DWORD kSentinel = 0xdeadbeef;
constexpr BYTE kFill = 0xCC;
constexpr DWORD kNoWait = 0;
constexpr DWORD kPatienceMs = 5000;

#ifdef _WIN32
// Wine exports this from its ntdll; Windows does not.
bool RunningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

String Widen(const char* text) {
  String wide;
  for (; *text; ++text) wide.push_back(static_cast<WCHAR>(*text));
  return wide;
}

// Every test works below a root key of its own, which it finds empty and leaves deleted.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Path = TEXT("Software\\OstrelTest\\") +
             Widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_Path.c_str());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &m_Root, nullptr));
  }
  void TearDown() override {
    for (HKEY key : m_Opened) RegCloseKey(key);
    if (m_Root) RegCloseKey(m_Root);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_Path.c_str());
  }

  // Creates (or opens) a key below the root; closed by TearDown.
  HKEY Create(const String& sub_key, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(m_Root, sub_key.c_str(), 0, nullptr, 0, sam, nullptr, &key, nullptr));
    m_Opened.push_back(key);
    return key;
  }
  HKEY Open(const String& sub_key, REGSAM sam) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_Root, sub_key.c_str(), 0, sam, &key));
    m_Opened.push_back(key);
    return key;
  }
  // A handle closed by the test itself: no longer closed by TearDown.
  void Forget(HKEY key) { m_Opened.erase(std::find(m_Opened.begin(), m_Opened.end(), key)); }

  static void Set(HKEY key, const String& name, DWORD type, const Bytes& data) {
    ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::SetValueExactly(key, name.c_str(), type, data.data(),
                                                             static_cast<DWORD>(data.size())));
  }
  static void SetDword(HKEY key, const String& name, DWORD value) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  }

  // The names that `enumerate` (a RegEnumKeyExW or RegEnumValueW of the key, by index) lists.
  template <typename Enumerate>
  static std::vector<String> Names(Enumerate enumerate) {
    std::vector<String> names;
    for (DWORD index = 0;; ++index) {
      WCHAR name[256];
      DWORD chars = 256;
      LSTATUS status = enumerate(index, name, &chars);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(ERROR_SUCCESS, status);
      if (status != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }
  static std::vector<String> SubkeyNames(HKEY key) {
    return Names([key](DWORD index, WCHAR* name, DWORD* chars) {
      return RegEnumKeyExW(key, index, name, chars, nullptr, nullptr, nullptr, nullptr);
    });
  }
  static std::vector<String> ValueNames(HKEY key) {
    return Names([key](DWORD index, WCHAR* name, DWORD* chars) {
      return RegEnumValueW(key, index, name, chars, nullptr, nullptr, nullptr, nullptr);
    });
  }

  String m_Path;
  HKEY m_Root = nullptr;
  std::vector<HKEY> m_Opened;
};

class Event {
 public:
  Event() : m_Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(m_Handle); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return m_Handle; }
  bool Signalled(DWORD wait = kNoWait) const { return WaitForSingleObject(m_Handle, wait) == WAIT_OBJECT_0; }

 private:
  HANDLE m_Handle;
};

// ---- Keys and names ----------------------------------------------------------------------------

TEST_F(RegistryTest, CreateReportsNewOrExistingAndNamesIgnoreCase) {
  HKEY first = nullptr, second = nullptr, opened = nullptr;
  DWORD disposition = kSentinel;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(m_Root, TEXT("Outer\\Inner"), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &first, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(m_Root, TEXT("OUTER\\inner"), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &second, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_Root, TEXT("outer\\INNER"), 0, KEY_READ, &opened));

  // One key under three spellings: a value set through one handle is read through the others,
  // under any spelling of its name.
  SetDword(first, TEXT("Value"), 7);
  DWORD value = 0, bytes = sizeof(value), type = kSentinel;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(opened, TEXT("VALUE"), nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &bytes));
  EXPECT_EQ(7u, value);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  // Names keep the spelling they were created with.
  EXPECT_EQ((std::vector<String>{TEXT("Outer")}), SubkeyNames(m_Root));
  EXPECT_EQ((std::vector<String>{TEXT("Value")}), ValueNames(second));

  for (HKEY key : {first, second, opened}) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(RegistryTest, OpeningAMissingKeyFails) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(m_Root, TEXT("Missing"), 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(m_Root, TEXT("Missing\\Deeper"), 0, KEY_READ, &key));
}

TEST_F(RegistryTest, SubkeysEnumerateSortedWithoutRegardToCase) {
  for (const WCHAR* name : {TEXT("beta"), TEXT("Zeta"), TEXT("ALPHA2"), TEXT("alpha"), TEXT("Gamma")})
    Create(name);
  EXPECT_EQ((std::vector<String>{TEXT("alpha"), TEXT("ALPHA2"), TEXT("beta"), TEXT("Gamma"),
                                 TEXT("Zeta")}),
            SubkeyNames(m_Root));
}

TEST_F(RegistryTest, SubkeysSortByTheirUpperCaseForms) {
#ifdef _WIN32
  // Windows orders a key's subkeys by their upper-case names, where "_" (0x5F) follows every
  // letter; Wine 8 was seen to order them by lower-case names, "_" before every letter.
  if (RunningOnWine()) GTEST_SKIP() << "Wine sorts subkeys by their lower-case names";
#endif
  for (const WCHAR* name : {TEXT("_under"), TEXT("Zeta"), TEXT("alpha")}) Create(name);
  EXPECT_EQ((std::vector<String>{TEXT("alpha"), TEXT("Zeta"), TEXT("_under")}), SubkeyNames(m_Root));
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrder) {
#ifdef _WIN32
  // Windows keeps a key's values in the order they were added (it promises no order, and the
  // model keeps this one); Wine 8 was seen to hand them out sorted by name.
  if (RunningOnWine()) GTEST_SKIP() << "Wine enumerates values sorted by name";
#endif
  for (const WCHAR* name : {TEXT("zeta"), TEXT("Alpha"), TEXT("mid")}) SetDword(m_Root, name, 1);
  SetDword(m_Root, TEXT("zeta"), 2);  // rewriting keeps the value's place
  EXPECT_EQ((std::vector<String>{TEXT("zeta"), TEXT("Alpha"), TEXT("mid")}), ValueNames(m_Root));
  // Deleting one moves the later ones down; one set again comes last, as spelt now.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(m_Root, TEXT("ALPHA")));
  EXPECT_EQ((std::vector<String>{TEXT("zeta"), TEXT("mid")}), ValueNames(m_Root));
  SetDword(m_Root, TEXT("alpha"), 3);
  EXPECT_EQ((std::vector<String>{TEXT("zeta"), TEXT("mid"), TEXT("alpha")}), ValueNames(m_Root));
}

// Many names, set in an order that is neither sorted nor reversed: every index answers the name
// it should, after deletions too.
TEST_F(RegistryTest, LargeKeysEnumerateEveryIndexInOrder) {
  constexpr int kNames = 2000;
  HKEY parent = Create(TEXT("Many"));
  std::vector<String> keys, values;
  for (int i = 0; i < kNames; ++i) {
    const int spread = (i * 7919) % kNames;  // 7919 is prime: a permutation of 0..kNames-1
    const String name = TEXT("N") + Widen(std::to_string(spread).c_str());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
    RegCloseKey(key);
    SetDword(parent, name, static_cast<DWORD>(i));
    keys.push_back(name);
    values.push_back(name);
  }
  // Every third of each goes.
  for (int i = 0; i < kNames; i += 3) {
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(parent, keys[static_cast<size_t>(i)].c_str()));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(parent, values[static_cast<size_t>(i)].c_str()));
  }
  std::vector<String> kept_keys, kept_values;
  for (int i = 0; i < kNames; ++i) {
    if (i % 3 == 0) continue;
    kept_keys.push_back(keys[static_cast<size_t>(i)]);
    kept_values.push_back(values[static_cast<size_t>(i)]);
    // Each name still finds its own value.
    DWORD data = kSentinel, bytes = sizeof(data);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(parent, values[static_cast<size_t>(i)].c_str(), nullptr,
                                              nullptr, reinterpret_cast<BYTE*>(&data), &bytes));
    EXPECT_EQ(static_cast<DWORD>(i), data);
  }
  // Subkeys in the order of their upper-case names (these names sort the same in either case).
  std::sort(kept_keys.begin(), kept_keys.end());
  EXPECT_EQ(kept_keys, SubkeyNames(parent));
#ifdef _WIN32
  if (RunningOnWine()) GTEST_SKIP() << "Wine enumerates values sorted by name";
#endif
  EXPECT_EQ(kept_values, ValueNames(parent));
}

TEST_F(RegistryTest, EnumerationEndsWithNoMoreItemsAndRefusesShortNameBuffers) {
  Create(TEXT("LongSubkeyName"));
  SetDword(m_Root, TEXT("LongValueName"), 1);
  WCHAR name[8];
  std::fill(std::begin(name), std::end(name), static_cast<WCHAR>(0xCCCC));
  DWORD chars = 8;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(m_Root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  chars = 8;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(m_Root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  chars = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(m_Root, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
  chars = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(m_Root, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, QueryInfoCountsSubkeysAndValues) {
  Create(TEXT("Ab"));
  Create(TEXT("Abcdef"));
  Set(m_Root, TEXT("Name7ch"), REG_BINARY, Bytes(13, 1));
  Set(m_Root, TEXT("N"), REG_BINARY, Bytes(3, 1));
  DWORD sub_keys = kSentinel, max_sub_key = kSentinel, values = kSentinel, max_name = kSentinel,
        max_data = kSentinel;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(m_Root, nullptr, nullptr, nullptr, &sub_keys,
                                            &max_sub_key, nullptr, &values, &max_name, &max_data,
                                            nullptr, nullptr));
  EXPECT_EQ(2u, sub_keys);
  EXPECT_EQ(6u, max_sub_key);
  EXPECT_EQ(2u, values);
  EXPECT_EQ(7u, max_name);
  EXPECT_EQ(13u, max_data);
}

// Windows documents names of at most 255 characters for a key and 16 383 for a value, not what
// it answers past them; Wine 8 was seen to answer as the model does.
TEST_F(RegistryTest, NamesPastWindowsLimitsAreRefused) {
  const DWORD one = 1;
  const auto* data = reinterpret_cast<const BYTE*>(&one);
  const String longest_value(16383, 'v');
  const String too_long_value(16384, 'v');
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_Root, longest_value.c_str(), 0, REG_DWORD, data, 4));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(m_Root, too_long_value.c_str(), 0, REG_DWORD, data, 4));
  DWORD bytes = 4;
  DWORD read = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_Root, longest_value.c_str(), nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(&read), &bytes));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(m_Root, too_long_value.c_str(), nullptr, nullptr,
                                                   reinterpret_cast<BYTE*>(&read), &bytes));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(m_Root, too_long_value.c_str()));
  // The longest name fits a buffer of 16 384 characters, its terminator included, and no less.
  std::vector<WCHAR> name(16384);
  DWORD chars = 16383;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(m_Root, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr));
  chars = 16384;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(m_Root, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(16383u, chars);
  chars = 16384;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(m_Root, 1, name.data(), &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(m_Root, longest_value.c_str()));

  HKEY key = nullptr;
  const String longest_key(255, 'k');
  const String too_long_key(257, 'k');
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(m_Root, longest_key.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(m_Root, (TEXT("Parent\\") + too_long_key).c_str(), 0,
                                                     nullptr, 0, KEY_READ, nullptr, &key, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(m_Root, too_long_key.c_str(), 0, KEY_READ, &key));
#ifdef _WIN32
  if (RunningOnWine()) {
    // Wine 8 was seen to create the keys of the path before the name that is too long, and to
    // take a key name of 256 characters (as others saw Windows do); Windows documents 255.
    GTEST_SKIP() << "Wine makes part of a refused path and accepts a key name of 256 characters";
  }
#endif
  // The model checks the whole path first: nothing of a refused one is made.
  EXPECT_EQ((std::vector<String>{longest_key}), SubkeyNames(m_Root));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(m_Root, String(256, 'k').c_str(), 0, nullptr, 0,
                                                     KEY_READ, nullptr, &key, nullptr));
}

// ---- Value data --------------------------------------------------------------------------------

TEST_F(RegistryTest, ValueDataAreTheRawBytesWithTheirType) {
  struct Case {
    const char* what;
    DWORD type;
    Bytes data;
  };
  const String abc = TEXT("abc");
  Bytes odd = TextBytes(abc, false);
  odd.pop_back();
  Bytes multi = TextBytes(TEXT("one"), true);
  Bytes two = TextBytes(TEXT("two"), false);  // the list's final terminators left out
  multi.insert(multi.end(), two.begin(), two.end());
  const Case cases[] = {
      {"REG_SZ with terminator", REG_SZ, TextBytes(abc, true)},
      {"REG_SZ without terminator", REG_SZ, TextBytes(abc, false)},
      {"REG_SZ with an odd byte count", REG_SZ, odd},
      {"REG_EXPAND_SZ without terminator", REG_EXPAND_SZ, TextBytes(TEXT("%X%"), false)},
      {"REG_MULTI_SZ without its final terminators", REG_MULTI_SZ, multi},
      {"empty REG_BINARY", REG_BINARY, Bytes{}},
      {"REG_BINARY", REG_BINARY, Bytes{0, 1, 2, 0xFF}},
      {"REG_DWORD", REG_DWORD, Bytes{1, 2, 3, 4}},
      {"a type Windows does not name", 0x12345, Bytes{9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(m_Root, TEXT("V"), c.type, c.data);

    // Read into a larger buffer: exactly the stored bytes come back, and the size says so.
    Bytes buffer(c.data.size() + 8, kFill);
    DWORD bytes = static_cast<DWORD>(buffer.size()), type = kSentinel;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_Root, TEXT("V"), nullptr, &type, buffer.data(), &bytes));
    EXPECT_EQ(c.type, type);
    ASSERT_EQ(c.data.size(), bytes);
    EXPECT_EQ(c.data, Bytes(buffer.begin(), buffer.begin() + bytes));
#ifndef _WIN32
    // The model writes nothing behind the data. Wine 8 was seen to put a terminator behind an
    // unterminated string when the buffer had room, without counting it; a caller can rely on
    // neither, and must terminate what it reads itself.
    EXPECT_EQ(Bytes(8, kFill), Bytes(buffer.begin() + bytes, buffer.end()));
#endif

    // Enumeration hands out the same bytes.
    WCHAR name[4];
    DWORD chars = 4;
    std::fill(buffer.begin(), buffer.end(), kFill);
    bytes = static_cast<DWORD>(buffer.size());
    type = kSentinel;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(m_Root, 0, name, &chars, nullptr, &type, buffer.data(), &bytes));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, Bytes(buffer.begin(), buffer.begin() + bytes));
  }
}

TEST_F(RegistryTest, QueryWithoutABufferReportsTheSize) {
  Set(m_Root, TEXT("S"), REG_SZ, TextBytes(TEXT("hello"), true));
  DWORD bytes = kSentinel, type = kSentinel;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_Root, TEXT("S"), nullptr, &type, nullptr, &bytes));
  EXPECT_EQ(12u, bytes);
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  // A null name and an empty name both mean the key's default value.
  Set(m_Root, TEXT(""), REG_BINARY, Bytes{1, 2, 3});
  bytes = kSentinel;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_Root, nullptr, nullptr, nullptr, nullptr, &bytes));
  EXPECT_EQ(3u, bytes);
}

TEST_F(RegistryTest, ShortBuffersGetMoreDataWithTheSizeAndStayUntouched) {
  const Bytes data = TextBytes(TEXT("hello"), true);
  Set(m_Root, TEXT("S"), REG_SZ, data);

  Bytes buffer(data.size() - 1, kFill);
  DWORD bytes = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(m_Root, TEXT("S"), nullptr, nullptr, buffer.data(), &bytes));
  EXPECT_EQ(data.size(), bytes);
  EXPECT_EQ(Bytes(data.size() - 1, kFill), buffer);

  WCHAR name[4];
  DWORD chars = 4;
  bytes = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(m_Root, 0, name, &chars, nullptr, nullptr, buffer.data(), &bytes));
  EXPECT_EQ(data.size(), bytes);
  EXPECT_EQ(Bytes(data.size() - 1, kFill), buffer);

  // The exact size is enough.
  buffer.assign(data.size(), kFill);
  bytes = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(m_Root, TEXT("S"), nullptr, nullptr, buffer.data(), &bytes));
  EXPECT_EQ(data, buffer);
}

TEST_F(RegistryTest, MissingValuesAreNotFoundAndLeaveTheOutputsAlone) {
  DWORD type = kSentinel, bytes = 4;
  Bytes buffer(4, kFill);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(m_Root, TEXT("Nope"), nullptr, &type, buffer.data(), &bytes));
  EXPECT_EQ(kSentinel, type);
  EXPECT_EQ(Bytes(4, kFill), buffer);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(m_Root, TEXT("Nope")));
}

// ---- Access rights -----------------------------------------------------------------------------

TEST_F(RegistryTest, EachCallNeedsItsRight) {
  HKEY setup = Create(TEXT("Target"));
  SetDword(setup, TEXT("V"), 1);
  Create(TEXT("Target\\Child"));
  Event event;

  struct Operation {
    const char* name;
    REGSAM needs;
    std::function<LSTATUS(HKEY, int)> call;
    // Windows documents the right for every call here; Wine 8 was seen not to check it for
    // RegQueryInfoKeyW and for the creation of a subkey.
    bool checked_by_wine = true;
  };
  const Operation operations[] = {
      {"RegQueryValueExW", KEY_QUERY_VALUE,
       [](HKEY key, int) {
         DWORD bytes = 0;
         return RegQueryValueExW(key, TEXT("V"), nullptr, nullptr, nullptr, &bytes);
       }},
      {"RegEnumValueW", KEY_QUERY_VALUE,
       [](HKEY key, int) {
         WCHAR name[8];
         DWORD chars = 8;
         return RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegQueryInfoKeyW", KEY_QUERY_VALUE,
       [](HKEY key, int) {
         DWORD values = 0;
         return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &values, nullptr, nullptr, nullptr, nullptr);
       },
       false},
      {"RegSetValueExW", KEY_SET_VALUE,
       [](HKEY key, int) {
         DWORD value = 2;
         return RegSetValueExW(key, TEXT("W"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof(value));
       }},
      {"RegEnumKeyExW", KEY_ENUMERATE_SUB_KEYS,
       [](HKEY key, int) {
         WCHAR name[8];
         DWORD chars = 8;
         return RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegNotifyChangeKeyValue", KEY_NOTIFY,
       [&event](HKEY key, int) {
         return RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE);
       }},
      {"RegCreateKeyExW of a new subkey", KEY_CREATE_SUB_KEY,
       [](HKEY key, int round) {
         String name = TEXT("New") + Widen(std::to_string(round).c_str());
         HKEY created = nullptr;
         LSTATUS status = RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                          &created, nullptr);
         if (status == ERROR_SUCCESS) RegCloseKey(created);
         return status;
       },
       false},
  };
  bool on_wine = false;
#ifdef _WIN32
  on_wine = RunningOnWine();
#endif
  const REGSAM rights[] = {KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_CREATE_SUB_KEY,
                           KEY_ENUMERATE_SUB_KEYS, KEY_NOTIFY};
  int round = 0;
  for (REGSAM right : rights) {
    HKEY key = Open(TEXT("Target"), right);
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + " with right " + std::to_string(right));
      const LSTATUS status = operation.call(key, ++round);
      if (operation.needs == right) {
        EXPECT_EQ(ERROR_SUCCESS, status);
      } else if (!on_wine || operation.checked_by_wine) {
        EXPECT_EQ(ERROR_ACCESS_DENIED, status);
      }
    }
  }
}

// A key whose security denies a right to everyone, as the machine fixture gives it one: an open
// that asks for that right fails, alone or within a combined right such as KEY_READ; one that
// asks for other rights succeeds, and one that asks for the most allowed gets a handle without
// the denied right. The key's subkeys keep their own security.
TEST(KeySecurityTest, ADeniedRightFailsTheOpensThatAskForIt) {
  ostrel_testing::Machine machine;
  const String path = TEXT("Software\\Zelvar Labs\\Secured");
  const REGSAM view = ostrel_testing::kNativeView;
  ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::SetDwordInView(HKEY_LOCAL_MACHINE, path, TEXT("V"), 1, view));
  ASSERT_EQ(ERROR_SUCCESS,
            ostrel_testing::SetDwordInView(HKEY_LOCAL_MACHINE, path + TEXT("\\Child"), TEXT("V"), 1, view));
  ASSERT_TRUE(machine.DenyKeyAccess(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE));

  struct Open {
    const char* what;
    String path;
    REGSAM access;
    LSTATUS expected;
  };
  const Open opens[] = {
      {"the denied right", path, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {"a right that holds it", path, KEY_READ, ERROR_ACCESS_DENIED},
      {"another right", path, KEY_SET_VALUE, ERROR_SUCCESS},
      {"the most allowed", path, MAXIMUM_ALLOWED, ERROR_SUCCESS},
      {"the denied right, of a subkey", path + TEXT("\\Child"), KEY_QUERY_VALUE, ERROR_SUCCESS},
  };
  for (const Open& open : opens) {
    SCOPED_TRACE(open.what);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, open.path.c_str(), 0, open.access | view, &key);
    EXPECT_EQ(open.expected, status);
    if (status != ERROR_SUCCESS) continue;
    if (open.access == MAXIMUM_ALLOWED) {
      DWORD bytes = 0;
      EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(key, TEXT("V"), nullptr, nullptr, nullptr, &bytes));
      const DWORD one = 1;
      EXPECT_EQ(ERROR_SUCCESS,
                RegSetValueExW(key, TEXT("W"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)));
    }
    RegCloseKey(key);
  }
}

// ---- Deleting ----------------------------------------------------------------------------------

TEST_F(RegistryTest, DeletingAKeyWithSubkeysIsRefusedButATreeGoes) {
  Create(TEXT("Parent\\Child"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(m_Root, TEXT("Parent")));
  EXPECT_EQ((std::vector<String>{TEXT("Parent")}), SubkeyNames(m_Root));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_Root, TEXT("Parent\\Child")));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_Root, TEXT("PARENT")));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(m_Root, TEXT("Parent")));

  Create(TEXT("Tree\\A\\B"));
  Create(TEXT("Tree\\C"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(m_Root, TEXT("Tree")));
  EXPECT_TRUE(SubkeyNames(m_Root).empty());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(m_Root, TEXT("Tree")));
}

TEST_F(RegistryTest, DeleteTreeWithoutASubkeyEmptiesTheKey) {
  HKEY key = Create(TEXT("Key"));
  Create(TEXT("Key\\Sub\\Deeper"));
  SetDword(key, TEXT("V"), 1);
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(key, nullptr));
  EXPECT_TRUE(SubkeyNames(key).empty());
  EXPECT_TRUE(ValueNames(key).empty());
  EXPECT_EQ((std::vector<String>{TEXT("Key")}), SubkeyNames(m_Root));
}

TEST_F(RegistryTest, RegDeleteKeyExWReachesTheKeyAsRegDeleteKeyWDoes) {
  Create(TEXT("Leaf"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(m_Root, TEXT("Leaf"), 0, 0));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyExW(m_Root, TEXT("Leaf"), 0, 0));
}

TEST_F(RegistryTest, AHandleToADeletedKeyAnswersKeyDeleted) {
  HKEY orphan = Create(TEXT("Doomed"));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_Root, TEXT("Doomed")));
  Event event;
  DWORD value = 1, bytes = sizeof(value);
  WCHAR name[8];
  DWORD chars = 8;
  HKEY child = nullptr;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(orphan, TEXT("V"), nullptr, nullptr, nullptr, &bytes));
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExW(orphan, TEXT("V"), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExW(orphan, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_KEY_DELETED,
            RegNotifyChangeKeyValue(orphan, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyExW(orphan, TEXT("Child"), 0, nullptr, 0, KEY_READ,
                                               nullptr, &child, nullptr));
  // The handle itself is still to be closed, and the key is gone for everyone else.
  Forget(orphan);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(orphan));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(m_Root, TEXT("Doomed"), 0, KEY_READ, &child));
}

TEST_F(RegistryTest, ClosedAndNullHandlesAreInvalid) {
  HKEY key = Create(TEXT("Key"));
  Forget(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  DWORD bytes = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(nullptr, TEXT("V"), nullptr, nullptr, nullptr, &bytes));
}

// ---- Change notification -----------------------------------------------------------------------

TEST_F(RegistryTest, ArmingResetsTheEventAndAChangeSignalsItOnce) {
  HKEY watched = Create(TEXT("Watched"));
  Event event;
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  EXPECT_FALSE(event.Signalled());

  SetDword(watched, TEXT("V"), 1);
  EXPECT_TRUE(event.Signalled(kPatienceMs));

  // One shot: without re-arming, the next change says nothing.
  ASSERT_TRUE(ResetEvent(event.get()));
  SetDword(watched, TEXT("V"), 2);
  EXPECT_FALSE(event.Signalled(50));

  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(watched, TEXT("V")));
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

TEST_F(RegistryTest, TheFilterAndTheSubtreeChooseWhatSignals) {
  struct Case {
    const char* what;
    DWORD filter;
    BOOL subtree;
    void (*change)(HKEY watched, HKEY child);
    bool signals;
  };
  auto set_on_key = [](HKEY watched, HKEY) {
    DWORD v = 1;
    RegSetValueExW(watched, TEXT("V"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  };
  auto set_on_child = [](HKEY, HKEY child) {
    DWORD v = 1;
    RegSetValueExW(child, TEXT("V"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  };
  auto add_subkey = [](HKEY watched, HKEY) {
    HKEY added = nullptr;
    RegCreateKeyExW(watched, TEXT("Added"), 0, nullptr, 0, KEY_READ, nullptr, &added, nullptr);
    RegCloseKey(added);
  };
  auto add_grandchild = [](HKEY, HKEY child) {
    HKEY added = nullptr;
    RegCreateKeyExW(child, TEXT("Added"), 0, nullptr, 0, KEY_READ, nullptr, &added, nullptr);
    RegCloseKey(added);
  };
  auto delete_subkey = [](HKEY watched, HKEY) { RegDeleteKeyW(watched, TEXT("Leaf")); };
  const Case cases[] = {
      {"last-set: value set on the key", REG_NOTIFY_CHANGE_LAST_SET, FALSE, set_on_key, true},
      {"last-set: value set on a subkey", REG_NOTIFY_CHANGE_LAST_SET, FALSE, set_on_child, false},
      {"last-set: subkey added", REG_NOTIFY_CHANGE_LAST_SET, FALSE, add_subkey, false},
      {"last-set, subtree: value set on a subkey", REG_NOTIFY_CHANGE_LAST_SET, TRUE, set_on_child, true},
      {"name: value set on the key", REG_NOTIFY_CHANGE_NAME, FALSE, set_on_key, false},
      {"name: subkey added", REG_NOTIFY_CHANGE_NAME, FALSE, add_subkey, true},
      {"name: subkey deleted", REG_NOTIFY_CHANGE_NAME, FALSE, delete_subkey, true},
      {"name: key added below a subkey", REG_NOTIFY_CHANGE_NAME, FALSE, add_grandchild, false},
      {"name, subtree: key added below a subkey", REG_NOTIFY_CHANGE_NAME, TRUE, add_grandchild, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    String name = TEXT("W") + Widen(std::to_string(++round).c_str());
    HKEY watched = Create(name);
    HKEY child = Create(name + TEXT("\\Child"));
    Create(name + TEXT("\\Leaf"));
    Event event;
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, c.subtree, c.filter, event.get(), TRUE));
    c.change(watched, child);
    EXPECT_EQ(c.signals, event.Signalled(c.signals ? kPatienceMs : 50));
  }
}

TEST_F(RegistryTest, ClosingTheArmedHandleSignals) {
  HKEY watched = Create(TEXT("Watched"));
  Event event;
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  Forget(watched);
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(watched));
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

TEST_F(RegistryTest, AChangeFromAnotherHandleSignals) {
  HKEY watched = Create(TEXT("Watched"), KEY_NOTIFY);
  HKEY writer = Open(TEXT("Watched"), KEY_SET_VALUE);
  Event event;
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  SetDword(writer, TEXT("V"), 1);
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

TEST_F(RegistryTest, DeletingTheArmedKeySignalsAndReArmingFails) {
  HKEY watched = Create(TEXT("Watched"));
  Event event;
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(m_Root, TEXT("Watched")));
  EXPECT_EQ(ERROR_KEY_DELETED,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
#ifdef _WIN32
  // Windows completes the pending notification of a deleted key; Wine 8 was seen not to.
  if (RunningOnWine()) GTEST_SKIP() << "Wine does not signal the deletion of an armed key";
#endif
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

TEST_F(RegistryTest, RewritingTheSameDataSignals) {
  HKEY watched = Create(TEXT("Watched"));
  SetDword(watched, TEXT("V"), 5);
  Event event;
  ASSERT_EQ(ERROR_SUCCESS,
            RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
  SetDword(watched, TEXT("V"), 5);
#ifdef _WIN32
  // Windows reports every set, whatever it writes; Wine 8 was seen to skip identical data.
  if (RunningOnWine()) GTEST_SKIP() << "Wine does not signal a rewrite of identical data";
#endif
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

struct ArmingThread {
  HKEY key;
  HANDLE event;
  LSTATUS status;
};

DWORD WINAPI ArmAndEnd(LPVOID parameter) {
  auto* arming = static_cast<ArmingThread*>(parameter);
  arming->status =
      RegNotifyChangeKeyValue(arming->key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, arming->event, TRUE);
  return 0;
}

TEST_F(RegistryTest, TheEndOfTheArmingThreadSignals) {
#ifdef _WIN32
  // Windows documents that a registration ends with the thread that made it, signalling its
  // event; Wine 8 was seen to keep it.
  if (RunningOnWine()) GTEST_SKIP() << "Wine does not signal when the arming thread ends";
#endif
  HKEY watched = Create(TEXT("Watched"));
  Event event;
  ArmingThread arming{watched, event.get(), -1};
  HANDLE thread = CreateThread(nullptr, 0, &ArmAndEnd, &arming, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  CloseHandle(thread);
  ASSERT_EQ(ERROR_SUCCESS, arming.status);
  EXPECT_TRUE(event.Signalled(kPatienceMs));
}

TEST_F(RegistryTest, AsynchronousNotificationNeedsAnEvent) {
  HKEY watched = Create(TEXT("Watched"));
  EXPECT_NE(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE));
}

// ---- The model alone ---------------------------------------------------------------------------

#ifndef _WIN32

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { model::Reset(); }
  void TearDown() override {
    model::SetUnsupportedHandler(nullptr);
    model::Reset();
  }
  static HKEY CreateKey(HKEY root, const WCHAR* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &key, nullptr));
    return key;
  }
  static bool Exists(HKEY root, const WCHAR* path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
};

TEST_F(ModelRegistryTest, FaultsFailTheChosenCallWithTheChosenError) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Faults");
  model::FailNth("RegQueryValueExW", 2, ERROR_CANTREAD);
  DWORD bytes = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &bytes));
  EXPECT_EQ(ERROR_CANTREAD, RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &bytes));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &bytes));
  EXPECT_EQ(3, model::CallCount("RegQueryValueExW"));

  model::FailAll("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  HKEY other = nullptr;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &other));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &other));
  model::ClearFaults();
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &other));
  RegCloseKey(other);
  RegCloseKey(key);

  const std::vector<std::string> called = model::CalledFunctions();
  const std::vector<std::string> expected = {"RegCreateKeyExW", "RegQueryValueExW", "RegOpenKeyExW",
                                             "RegCloseKey"};
  EXPECT_EQ(expected, called);
}

// The value grows through any handle to its key; the other values, and the same name in another
// key, read as ever; once stopped, the value reads whole.
TEST_F(ModelRegistryTest, AGrowingValueNeverFitsUntilItStops) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Growing");
  HKEY other = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Still");
  const BYTE data[6] = {'a', 0, 'b', 0, 0, 0};
  for (HKEY k : {key, other}) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"First", 0, REG_SZ, data, sizeof(data)));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"Grows", 0, REG_SZ, data, sizeof(data)));
  }
  EXPECT_FALSE(model::GrowValueAtEveryEnum(key, u"Missing"));
  ASSERT_TRUE(model::GrowValueAtEveryEnum(key, u"GROWS"));
  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Growing", 0, KEY_READ, &again));

  // Reads value `index` of `k` into `buffer`, which is left at the size told.
  auto read = [](HKEY k, DWORD index, std::vector<BYTE>& buffer) {
    WCHAR name[16];
    DWORD chars = 16;
    DWORD bytes = static_cast<DWORD>(buffer.size());
    const LSTATUS status = RegEnumValueW(k, index, name, &chars, nullptr, nullptr, buffer.data(), &bytes);
    buffer.resize(bytes);
    return status;
  };
  std::vector<BYTE> buffer(2);
  std::vector<DWORD> told;
  for (int call = 0; call < 4; ++call) {
    EXPECT_EQ(ERROR_MORE_DATA, read(call % 2 ? again : key, 1, buffer)) << call;
    told.push_back(static_cast<DWORD>(buffer.size()));
  }
  EXPECT_EQ((std::vector<DWORD>{8, 10, 12, 14}), told) << "larger each time than the room given";
  DWORD size_only = 0;
  WCHAR name[16];
  DWORD chars = 16;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(key, 1, name, &chars, nullptr, nullptr, nullptr, &size_only));
  EXPECT_EQ(16u, size_only) << "a call without a buffer is told a larger size too";

  std::vector<BYTE> whole(sizeof(data));
  EXPECT_EQ(ERROR_SUCCESS, read(key, 0, whole)) << "another value of the key";
  EXPECT_EQ(ERROR_SUCCESS, read(other, 1, whole)) << "the same name in another key";
  EXPECT_EQ(5, model::StopGrowingValue());
  EXPECT_EQ(ERROR_SUCCESS, read(key, 1, whole));
  EXPECT_EQ(std::vector<BYTE>(data, data + sizeof(data)), whole);
  EXPECT_EQ(0, model::StopGrowingValue());
  for (HKEY k : {key, other, again}) RegCloseKey(k);
}

TEST_F(ModelRegistryTest, OpenKeysAreCountedUntilClosed) {
  HKEY a = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Count");
  HKEY b = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(a, nullptr, 0, KEY_READ, &b));
  EXPECT_EQ(2, model::GetCounts().open_keys);
  // A failed open hands out nothing.
  HKEY missing = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(a, u"Missing", 0, KEY_READ, &missing));
  EXPECT_EQ(2, model::GetCounts().open_keys);
  // Predefined keys are not counted, and closing them changes nothing.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Count", 0));
  RegCloseKey(a);
  RegCloseKey(b);
  EXPECT_EQ(0, model::GetCounts().open_keys);
}

TEST_F(ModelRegistryTest, ResetThrowsTheRegistryAwayAndInvalidatesOldHandles) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Gone");
  model::Reset();
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Gone", 0));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software", 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  EXPECT_EQ(0, model::GetCounts().open_keys);
}

TEST_F(ModelRegistryTest, Wow64RedirectsSoftwareForTheDefaultAnd32BitViews) {
  model::SetWow64Process(true);
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Default"));
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Wide", KEY_ALL_ACCESS | KEY_WOW64_64KEY));

  struct Case {
    const WCHAR* path;
    REGSAM view;
    bool exists;
  };
  const Case cases[] = {
      {u"Software\\Vendor\\Default", 0, true},
      {u"Software\\Vendor\\Default", KEY_WOW64_32KEY, true},
      {u"Software\\Vendor\\Default", KEY_WOW64_64KEY, false},
      {u"Software\\WOW6432Node\\Vendor\\Default", KEY_WOW64_64KEY, true},
      {u"Software\\Vendor\\Wide", 0, false},
      {u"Software\\Vendor\\Wide", KEY_WOW64_64KEY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "view " << c.view << " path index " << (&c - cases));
    EXPECT_EQ(c.exists, Exists(HKEY_LOCAL_MACHINE, c.path, c.view));
  }

  // Without WOW64 the views coincide.
  model::SetWow64Process(false);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Wide", 0));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Wide", KEY_WOW64_32KEY));
}

TEST_F(ModelRegistryTest, Wow64RedirectsClassIds) {
  model::SetWow64Process(true);
  RegCloseKey(CreateKey(HKEY_CLASSES_ROOT, u"CLSID\\{X}"));
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"WOW6432Node\\CLSID\\{X}", KEY_WOW64_64KEY));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"CLSID\\{X}", KEY_WOW64_64KEY));
}

TEST_F(ModelRegistryTest, AWatcherInOneViewIsNotToldOfWritesInTheOther) {
  model::SetWow64Process(true);
  HKEY watched = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Vendor");
  HKEY wide = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
  DWORD value = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(wide, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(watched, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  RegCloseKey(watched);
  RegCloseKey(wide);
  CloseHandle(event);
}

TEST_F(ModelRegistryTest, WhatTheModelDoesNotHoldFailsLoudly) {
  std::vector<std::string> messages;
  model::SetUnsupportedHandler([&](const std::string& message) { messages.push_back(message); });
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Loud");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  EXPECT_NE(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE));
  EXPECT_EQ(1u, messages.size());
  HKEY user = nullptr;
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &user));
  EXPECT_EQ(2u, messages.size());
  DWORD security = 0;
  EXPECT_NE(ERROR_SUCCESS, RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, &security, nullptr));
  EXPECT_EQ(3u, messages.size());
  RegCloseKey(key);
  CloseHandle(event);
}

TEST_F(ModelRegistryTest, NotificationNeedsAFilterOfKnownChanges) {
  // Windows lists the changes a filter may name; the model refuses a filter naming none of
  // them or anything else. (Wine 8 was seen to accept an empty filter.)
  HKEY watched = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Filter");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(watched, FALSE, 0, event, TRUE));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(watched, FALSE, 0x100, event, TRUE));
  EXPECT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE,
                                                   REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_THREAD_AGNOSTIC,
                                                   event, TRUE));
  RegCloseKey(watched);
  CloseHandle(event);
}

TEST_F(ModelRegistryTest, ALaterArmingKeepsTheFirstParameters) {
  // Windows documents that a handle keeps what it was first armed to watch.
  HKEY watched = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Params");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE));
  RegCloseKey(CreateKey(watched, u"Sub"));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
  DWORD value = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(watched, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  RegCloseKey(watched);
  CloseHandle(event);
}

// Windows keeps a tree at most 512 levels deep. Wine 8 was seen to keep no such limit, so the
// model's answer (ERROR_INVALID_PARAMETER, nothing created) is checked here alone.
TEST_F(ModelRegistryTest, AKeyDeeperThanWindowsAllowsIsRefusedAndNothingOfItIsMade) {
  // `levels` names below HKLM, the first SOFTWARE, each call creating at most 32 of them as
  // Windows allows.
  auto create = [](size_t levels, REGSAM view) {
    String path = u"SOFTWARE";
    for (size_t level = 2; level <= levels; ++level) path += u"\\d";
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS | view, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
  };
  for (size_t levels = 32; levels < 512; levels += 32) ASSERT_EQ(ERROR_SUCCESS, create(levels, 0));
  EXPECT_EQ(ERROR_SUCCESS, create(512, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, create(513, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, create(600, 0));
  String deepest = u"SOFTWARE";
  for (size_t level = 2; level <= 512; ++level) deepest += u"\\d";
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (deepest + u"\\d").c_str(), 0,
                                                KEY_READ, &key));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, deepest.c_str(), 0, KEY_READ, &key));
  DWORD subkeys = kSentinel;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  RegCloseKey(key);

  // The levels are those of the key that is reached: through the 32-bit view one more.
  model::Reset();
  model::SetWow64Process(true);
  for (size_t levels = 32; levels < 512; levels += 32)
    ASSERT_EQ(ERROR_SUCCESS, create(levels, KEY_WOW64_64KEY));
  EXPECT_EQ(ERROR_SUCCESS, create(512, KEY_WOW64_64KEY));
  EXPECT_EQ(ERROR_SUCCESS, create(511, KEY_WOW64_32KEY));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, create(512, KEY_WOW64_32KEY));
}

// Trees far deeper than Windows allows are made, deleted and freed by loops: nothing recurses
// per level, so 100 000 levels fit any stack (this test runs under AddressSanitizer too).
TEST_F(ModelRegistryTest, DeepTreesAreDeletedAndFreedWithoutRecursion) {
  constexpr size_t kLevels = 100000;
  constexpr size_t kLevelsPerCall = 1000;
  model::SetKeyDepthLimit(kLevels + 1);
  String chunk = u"d";
  for (size_t level = 1; level < kLevelsPerCall; ++level) chunk += u"\\d";
  auto build = [&](HKEY* deepest) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Deep");
    for (size_t made = 1; made < kLevels; made += kLevelsPerCall) {
      HKEY next = nullptr;
      const String names = made + kLevelsPerCall < kLevels ? chunk : chunk.substr(0, 2 * (kLevels - made) - 1);
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(key, names.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, &next, nullptr));
      RegCloseKey(key);
      key = next;
    }
    *deepest = key;
  };

  HKEY deepest = nullptr;
  build(&deepest);
  ASSERT_NE(nullptr, deepest);
  DWORD value = 7;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(deepest, u"AtTheBottom", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Deep"));
  DWORD bytes = sizeof(value);
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(deepest, u"AtTheBottom", nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(&value), &bytes));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Deep", 0));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(deepest));

  // Built again and thrown away with the whole machine.
  build(&deepest);
  ASSERT_NE(nullptr, deepest);
  RegCloseKey(deepest);
  model::Reset();
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Deep", 0));
}

#endif  // !_WIN32

}  // namespace
