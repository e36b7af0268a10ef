// The two machine kinds that the library meets, as the platform shows them to this (32-bit)
// process: 64-bit Windows, where the registry's HKLM\Software and HKCR\CLSID and the system
// folder are redirected to their 32-bit counterparts unless the process asks for the native
// ones, and 32-bit Windows, with one of each. The same test runs on the model (both kinds) and
// under Wine (a WoW64 prefix and a win32 one), so the model's redirection is checked against a
// real one.
#include "tests/support.h"

namespace ostrel_tests {
namespace {

const String kTestKey = TEXT("Software\\Ostrel Machine Kind Test");
const String kTestClass = TEXT("CLSID\\{5E1A0C2B-7D34-4F86-9B21-0C3D4E5F6A7B}");

// Wine keeps the view of a handle for the subkeys opened from it, where Windows asks each open to
// name the view again; the model follows Windows.
bool RunsUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool Opens(HKEY root, const String& path, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class MachineKindTest : public ::testing::Test {
 protected:
  ~MachineKindTest() override {
    for (REGSAM view : {REGSAM{0}, kNativeView}) {
      ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, kTestKey, view);
      ostrel_testing::DeleteTreeInView(HKEY_CLASSES_ROOT, kTestClass, view);
    }
  }

  Machine m_Machine;
  const bool m_Wow64 = Machine::Is64BitWindows();
};

TEST_F(MachineKindTest, IsWow64ProcessTellsTheKind) {
  BOOL wow64 = 2;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_EQ(m_Wow64, wow64 == TRUE);
  RecordProperty("machine", m_Wow64 ? "64-bit Windows" : "32-bit Windows");
}

TEST_F(MachineKindTest, TheNativeRegistryViewIsSeenOnlyWhenAskedFor) {
#ifdef _WIN64
  GTEST_SKIP() << "a 64-bit process's own registry view is the native one, and KEY_WOW64_32KEY "
                  "opens the redirected one: the redirection checked here is a 32-bit process's";
#endif
  CreateKey(kTestKey + TEXT("\\Sub"), kNativeView);
  HKEY created = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, kTestClass.c_str(), 0, nullptr, 0,
                                           KEY_SET_VALUE | kNativeView, nullptr, &created, nullptr));
  RegCloseKey(created);

  EXPECT_TRUE(Opens(HKEY_LOCAL_MACHINE, kTestKey, kNativeView));
  EXPECT_TRUE(Opens(HKEY_CLASSES_ROOT, kTestClass, kNativeView));
  // The process's own view, and the 32-bit one by name, are the redirected ones on 64-bit Windows
  // and the only one on 32-bit Windows, where the flags are ignored.
  EXPECT_EQ(!m_Wow64, Opens(HKEY_LOCAL_MACHINE, kTestKey, 0));
  EXPECT_EQ(!m_Wow64, Opens(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_32KEY));
  EXPECT_EQ(!m_Wow64, Opens(HKEY_CLASSES_ROOT, kTestClass, 0));

  // A subkey opened from a handle of the native view must name the view again: the handle does
  // not carry it.
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey.c_str(), 0, KEY_QUERY_VALUE | kNativeView, &parent));
  EXPECT_TRUE(Opens(parent, TEXT("Sub"), kNativeView));
  if (!RunsUnderWine()) {
    EXPECT_EQ(!m_Wow64, Opens(parent, TEXT("Sub"), 0));
  }
  RegCloseKey(parent);

  // Written in the process's own view, a key of 64-bit Windows lies under WOW6432Node.
  CreateKey(kTestKey + TEXT("\\Own"), 0);
  EXPECT_EQ(m_Wow64, Opens(HKEY_LOCAL_MACHINE, TEXT("Software\\WOW6432Node\\Ostrel Machine Kind Test\\Own"),
                           kNativeView));
  ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, kTestKey, 0);
}

TEST_F(MachineKindTest, TheNativeSystemFolderIsReachedThroughSysnative) {
  const String name = TEXT("\\ostrel_machine_kind_test.dll");
  ASSERT_TRUE(m_Machine.AddFile(TEXT("C:\\Windows\\System32") + name));
  const bool through_sysnative = GetFileAttributesW((TEXT("C:\\Windows\\Sysnative") + name).c_str()) !=
                                 INVALID_FILE_ATTRIBUTES;
  const bool through_system32 = GetFileAttributesW((TEXT("C:\\Windows\\System32") + name).c_str()) !=
                                INVALID_FILE_ATTRIBUTES;
  EXPECT_EQ(m_Wow64, through_sysnative);
  EXPECT_EQ(!m_Wow64, through_system32) << "System32 is the 32-bit system folder only on 64-bit Windows";

  WCHAR folder[MAX_PATH] = {};
  UINT chars = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(chars, 0u);
  String upper(folder, chars);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
  EXPECT_EQ("C:\\WINDOWS\\SYSTEM32", Narrow(upper)) << "the system folder has the same name on both kinds";
}

}  // namespace
}  // namespace ostrel_tests
