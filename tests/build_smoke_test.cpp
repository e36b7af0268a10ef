// The Windows build's layout: the test program finds the library and the fake COM servers in its
// own directory, and COM finds the servers' entry points by their plain names. When either is
// wrong every COM-based test fails with an activation error; this says what is wrong instead.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/win32.h"

namespace {

struct Module {
  const char* name;
  const wchar_t* file;
  bool com_server;
};

const Module kModules[] = {
    {"Library", L"ostrel.dll", false},
    {"FakeAudioService", L"ostrel_fake_audio.dll", true},
    {"FakeApo", L"ostrel_fake_apo.dll", true},
};

void PrintTo(const Module& module, std::ostream* out) { *out << module.name; }

class BuildLayoutTest : public testing::TestWithParam<Module> {};

#ifdef OSTREL_PLATFORM_WINDOWS

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

TEST_P(BuildLayoutTest, ModuleSitsBesideTheProgramWithItsEntryPoints) {
  const Module& module = GetParam();
  const std::wstring path = ProgramDirectory() + module.file;
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()))
      << module.name << " is not beside the test program";

  HMODULE handle = LoadLibraryW(path.c_str());
  ASSERT_NE(nullptr, handle) << "error " << GetLastError();
  if (module.com_server) {
    EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(handle, "DllGetClassObject")));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(handle, "DllCanUnloadNow")));
  }
  EXPECT_TRUE(FreeLibrary(handle));
}

#else

TEST_P(BuildLayoutTest, ModuleSitsBesideTheProgramWithItsEntryPoints) {
  GTEST_SKIP() << "the model build has no DLLs: its COM servers live in the model's class table";
}

#endif

INSTANTIATE_TEST_SUITE_P(Modules, BuildLayoutTest, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<Module>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
