// The model's COM runtime and the rest of its machine: COM initialisation and the class table,
// task memory, BSTRs and property variants, the operating-system version test, the common
// application data folder, environment expansion, files and version resources. These drive the
// model through its own controls, so they run on the native build only.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/model/model.h"
#include "testing/text.h"

namespace {

using model::wstring;
using ostrel_testing::Narrow;

// Every test starts from a new machine; a call the model does not implement is collected, so a
// test can expect one, and any that no test expected fails the test.
class ModelTest : public testing::Test {
 protected:
  void SetUp() override {
    model::Reset();
    model::SetUnsupportedHandler([this](const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      unsupported_.push_back(message);
    });
  }
  void TearDown() override {
    model::SetUnsupportedHandler(nullptr);
    EXPECT_TRUE(unsupported_.empty()) << "unexpected unsupported call: " << unsupported_.front();
    model::Reset();
  }
  // Returns how many unsupported calls were reported since the last look, and forgets them.
  size_t TakeUnsupported() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = unsupported_.size();
    unsupported_.clear();
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> unsupported_;
};

// ---- COM initialisation ------------------------------------------------------------------------

using ComInitTest = ModelTest;

TEST_F(ComInitTest, CountsInitialisationsPerThreadAndKeepsTheApartmentKind) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 1);

  std::thread other([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(model::GetCounts().com_initialized_threads, 2);
    CoUninitialize();
  });
  other.join();
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 1);

  // Two successful initialisations need two CoUninitialize calls; the failed one needs none.
  CoUninitialize();
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 1);
  CoUninitialize();
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 0);
  CoUninitialize();  // unbalanced: ignored
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 0);
  // Once balanced, the thread may choose the other kind.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST_F(ComInitTest, RejectsAReservedArgument) {
  int reserved = 0;
  EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 0);
}

// ---- Class table -------------------------------------------------------------------------------

const CLSID kTestClass = {0x1b2c3d4e, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const CLSID kOtherClass = {0x1b2c3d4f, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const IID kUnknownInterface = {0x9e8d7c6b, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x67}};

class TestObject final : public IUnknown {
 public:
  TestObject() { model::ObjectCreated(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~TestObject() { model::ObjectDestroyed(); }
  ULONG references_ = 1;
};

HRESULT CreateTestObject(REFIID iid, void** object) {
  auto* created = new TestObject();
  HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

class ClassTableTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    model::RegisterClass(kTestClass, CLSCTX_INPROC_SERVER, CreateTestObject);
  }
  void TearDown() override {
    CoUninitialize();
    EXPECT_EQ(model::GetCounts().com_objects, 0);
    ModelTest::TearDown();
  }
};

TEST_F(ClassTableTest, CreatesRegisteredClassesAndRefusesTheRest) {
  struct Case {
    const char* what;
    const CLSID* clsid;
    bool with_outer;
    DWORD context;
    const IID* iid;
    bool null_out;
    HRESULT expected;
  };
  const Case cases[] = {
      {"registered, all contexts", &kTestClass, false, CLSCTX_ALL, &IID_IUnknown, false, S_OK},
      {"registered, its context", &kTestClass, false, CLSCTX_INPROC_SERVER, &IID_IUnknown, false, S_OK},
      {"registered, another context", &kTestClass, false, CLSCTX_LOCAL_SERVER, &IID_IUnknown, false,
       REGDB_E_CLASSNOTREG},
      {"unregistered class", &kOtherClass, false, CLSCTX_ALL, &IID_IUnknown, false, REGDB_E_CLASSNOTREG},
      {"aggregation", &kTestClass, true, CLSCTX_ALL, &IID_IUnknown, false, CLASS_E_NOAGGREGATION},
      {"no out parameter", &kTestClass, false, CLSCTX_ALL, &IID_IUnknown, true, E_POINTER},
      {"factory's own answer", &kTestClass, false, CLSCTX_ALL, &kUnknownInterface, false, E_NOINTERFACE},
  };
  TestObject* outer = new TestObject();  // never called: aggregation is refused first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* object = reinterpret_cast<void*>(0x1);  // must be overwritten on every path
    HRESULT result = CoCreateInstance(*c.clsid, c.with_outer ? outer : nullptr, c.context, *c.iid,
                                      c.null_out ? nullptr : &object);
    EXPECT_EQ(result, c.expected);
    if (c.null_out) continue;
    if (SUCCEEDED(result)) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(model::GetCounts().com_objects, 2);
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(model::GetCounts().com_objects, 1);
  }
  outer->Release();
}

TEST_F(ClassTableTest, FailsOnAThreadWithoutCom) {
  HRESULT result = S_OK;
  void* object = reinterpret_cast<void*>(0x1);
  std::thread without_com([&] { result = CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object); });
  without_com.join();
  EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ClassTableTest, UnregisteringAndResetEmptyTheTable) {
  void* object = nullptr;
  model::RegisterClass(kOtherClass, CLSCTX_INPROC_SERVER, CreateTestObject);
  model::UnregisterClass(kOtherClass);
  EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);

  model::Reset();
  // The new machine knows neither the class nor this thread's initialisation.
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  model::RegisterClass(kTestClass, CLSCTX_INPROC_SERVER, CreateTestObject);
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
}

TEST_F(ClassTableTest, InjectedFaultsFailTheCallAsWindowsWould) {
  void* object = reinterpret_cast<void*>(0x1);
  model::FailNth("CoCreateInstance", 1, E_OUTOFMEMORY);
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(model::GetCounts().com_objects, 0);
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(model::CallCount("CoCreateInstance"), 2);
}

// ---- Task memory, BSTRs, property variants -----------------------------------------------------

using ComMemoryTest = ModelTest;

TEST_F(ComMemoryTest, CountsTaskMemoryBlocks) {
  void* block = CoTaskMemAlloc(16);
  void* empty = CoTaskMemAlloc(0);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(block, empty);
  EXPECT_EQ(model::GetCounts().cotaskmem_blocks, 2);
  CoTaskMemFree(block);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(model::GetCounts().cotaskmem_blocks, 0);

  model::FailAll("CoTaskMemAlloc", 0);
  EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
  EXPECT_EQ(model::GetCounts().cotaskmem_blocks, 0);
}

TEST_F(ComMemoryTest, FreeingForeignOrFreedMemoryIsReported) {
  int not_a_block = 0;
  CoTaskMemFree(&not_a_block);
  EXPECT_EQ(TakeUnsupported(), 1u);
  BSTR text = SysAllocString(u"x");
  SysFreeString(text);
  SysFreeString(text);
  EXPECT_EQ(TakeUnsupported(), 1u);
  EXPECT_EQ(model::GetCounts().bstrs, 0);
}

TEST_F(ComMemoryTest, BstrsCarryTheirLengthBeforeTheText) {
  struct Case {
    const char* what;
    BSTR text;
    wstring expected;
  };
  const Case cases[] = {
      {"whole string", SysAllocString(u"abc"), u"abc"},
      {"empty string", SysAllocString(u""), u""},
      {"first characters", SysAllocStringLen(u"abcdef", 2), u"ab"},
      {"embedded null", SysAllocStringLen(u"a\0b", 3), wstring(u"a\0b", 3)},
      {"no source", SysAllocStringLen(nullptr, 4), wstring(4, u'\0')},
  };
  EXPECT_EQ(model::GetCounts().bstrs, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.text, nullptr);
    EXPECT_EQ(SysStringLen(c.text), c.expected.size());
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(c.text) - sizeof(prefix), sizeof(prefix));
    EXPECT_EQ(prefix, c.expected.size() * sizeof(OLECHAR));
    EXPECT_EQ(wstring(c.text, SysStringLen(c.text)), c.expected);
    EXPECT_EQ(c.text[c.expected.size()], u'\0');
    SysFreeString(c.text);
  }
  EXPECT_EQ(model::GetCounts().bstrs, 0);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(model::GetCounts().bstrs, 0);
}

LPWSTR TaskString(const wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

TEST_F(ComMemoryTest, PropVariantClearFreesWhatTheVariantOwns) {
  struct Case {
    const char* what;
    void (*fill)(PROPVARIANT*);
  };
  const Case cases[] = {
      {"empty", [](PROPVARIANT*) {}},
      {"UI4", [](PROPVARIANT* v) { v->vt = VT_UI4; v->ulVal = 7; }},
      {"LPWSTR", [](PROPVARIANT* v) { v->vt = VT_LPWSTR; v->pwszVal = TaskString(u"text"); }},
      {"BSTR", [](PROPVARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u"text"); }},
      {"CLSID", [](PROPVARIANT* v) {
         v->vt = VT_CLSID;
         v->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
         *v->puuid = kTestClass;
       }},
      {"BLOB", [](PROPVARIANT* v) {
         v->vt = VT_BLOB;
         v->blob.cbSize = 4;
         v->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(4));
       }},
      {"LPWSTR without text", [](PROPVARIANT* v) { v->vt = VT_LPWSTR; v->pwszVal = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PROPVARIANT value;
    PropVariantInit(&value);
    c.fill(&value);
    EXPECT_EQ(PropVariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(value.uhVal, 0u);
    EXPECT_EQ(model::GetCounts().cotaskmem_blocks, 0);
    EXPECT_EQ(model::GetCounts().bstrs, 0);
  }
  // The frees are the variant's own, not calls of the public free functions.
  EXPECT_EQ(model::CallCount("CoTaskMemFree"), 0);
  EXPECT_EQ(PropVariantClear(nullptr), S_OK);
}

TEST_F(ComMemoryTest, PropVariantClearRefusesTypesItDoesNotKnow) {
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = static_cast<VARTYPE>(0x1000 | VT_LPWSTR);  // a vector of strings
  value.ulVal = 42;
  EXPECT_EQ(PropVariantClear(&value), E_NOTIMPL);
  EXPECT_EQ(TakeUnsupported(), 1u);
  EXPECT_EQ(value.vt, 0x1000 | VT_LPWSTR);
  EXPECT_EQ(value.ulVal, 42u);
}

TEST_F(ComMemoryTest, FaultsOnCallsThatCannotFailAreReportedAndIgnored) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  model::FailAll("CoUninitialize", E_FAIL);
  CoUninitialize();
  EXPECT_EQ(TakeUnsupported(), 1u);
  EXPECT_EQ(model::GetCounts().com_initialized_threads, 0);
}

// ---- Operating-system version ------------------------------------------------------------------

using VersionTest = ModelTest;

// The library's way of asking: major and minor with one condition, the service pack at least.
BOOL IsVersion(DWORD major, DWORD minor, WORD sp_major, WORD sp_minor, bool greater) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = sp_major;
  info.wServicePackMinor = sp_minor;
  BYTE c = greater ? VER_GREATER_EQUAL : VER_EQUAL;
  ULONGLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, c);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, c);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR |
                                       VER_SERVICEPACKMINOR, mask);
}

TEST_F(VersionTest, ComparesMajorMinorAndServicePackHierarchically) {
  struct Case {
    DWORD os_major, os_minor;
    WORD os_sp_major, os_sp_minor;
    DWORD major, minor;
    WORD sp_major, sp_minor;
    bool greater;
    bool expected;
  };
  const Case cases[] = {
      // Exactly 6.1, any service pack from 0.0 on.
      {6, 1, 0, 0, 6, 1, 0, 0, false, true},
      {6, 1, 1, 0, 6, 1, 0, 0, false, true},
      {6, 0, 2, 0, 6, 1, 0, 0, false, false},
      {6, 2, 0, 0, 6, 1, 0, 0, false, false},
      {10, 0, 0, 0, 6, 1, 0, 0, false, false},
      {5, 1, 3, 0, 6, 1, 0, 0, false, false},
      // Exactly 6.1 with at least service pack 1.
      {6, 1, 0, 0, 6, 1, 1, 0, false, false},
      {6, 1, 1, 0, 6, 1, 1, 0, false, true},
      // At least 6.1: the first field that differs decides.
      {6, 0, 2, 0, 6, 1, 0, 0, true, false},
      {6, 1, 0, 0, 6, 1, 0, 0, true, true},
      {10, 0, 0, 0, 6, 1, 0, 0, true, true},
      {5, 2, 0, 0, 6, 1, 0, 0, true, false},
      // At least 5.1 service pack 1.
      {6, 0, 0, 0, 5, 1, 1, 0, true, true},
      {5, 2, 0, 0, 5, 1, 1, 0, true, true},
      {5, 0, 2, 0, 5, 1, 1, 0, true, false},
      {5, 1, 0, 0, 5, 1, 1, 0, true, false},
      {5, 1, 1, 0, 5, 1, 1, 0, true, true},
      {5, 1, 0, 5, 5, 1, 1, 0, true, false},
      {5, 1, 1, 2, 5, 1, 1, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "system " << c.os_major << "." << c.os_minor << " SP"
                                    << c.os_sp_major << "." << c.os_sp_minor << (c.greater ? " >= " : " == ")
                                    << c.major << "." << c.minor << " SP" << c.sp_major << "." << c.sp_minor);
    model::SetOsVersion(c.os_major, c.os_minor, c.os_sp_major, c.os_sp_minor);
    SetLastError(0);
    EXPECT_EQ(IsVersion(c.major, c.minor, c.sp_major, c.sp_minor, c.greater) != FALSE, c.expected);
    if (!c.expected) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }
}

TEST_F(VersionTest, DefaultSystemIsWindows10Build19045) {
  EXPECT_TRUE(IsVersion(10, 0, 0, 0, false));
  EXPECT_FALSE(IsVersion(6, 1, 0, 0, false));

  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwBuildNumber = 19045;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  struct Case {
    DWORD field;
    BYTE condition;
    bool expected;
  };
  const Case cases[] = {
      {VER_BUILDNUMBER, VER_EQUAL, true},        {VER_BUILDNUMBER, VER_GREATER_EQUAL, true},
      {VER_BUILDNUMBER, VER_GREATER, false},     {VER_BUILDNUMBER, VER_LESS_EQUAL, true},
      {VER_BUILDNUMBER, VER_LESS, false},        {VER_PLATFORMID, VER_EQUAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field << " condition " << int(c.condition));
    EXPECT_EQ(VerifyVersionInfoW(&info, c.field, VerSetConditionMask(0, c.field, c.condition)) != FALSE,
              c.expected);
  }
}

TEST_F(VersionTest, ConditionMaskHoldsThreeBitsPerField) {
  struct Case {
    DWORD field;
    BYTE condition;
    ULONGLONG expected;
  };
  const Case cases[] = {
      {VER_MINORVERSION, VER_GREATER_EQUAL, 3ull},
      {VER_MAJORVERSION, VER_EQUAL, 1ull << 3},
      {VER_BUILDNUMBER, VER_LESS, 4ull << 6},
      {VER_PLATFORMID, VER_EQUAL, 1ull << 9},
      {VER_SERVICEPACKMINOR, VER_GREATER_EQUAL, 3ull << 12},
      {VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, 3ull << 15},
      {VER_MAJORVERSION, 0, 0ull},  // no condition: the mask stays as it was
      {0, VER_EQUAL, 0ull},         // no field: likewise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field);
    EXPECT_EQ(VerSetConditionMask(0, c.field, c.condition), c.expected);
  }
  EXPECT_EQ(VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL), VER_MINORVERSION,
                                VER_LESS),
            (1ull << 3) | 4ull);
}

TEST_F(VersionTest, RejectsIncompleteRequests) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  ULONGLONG major_equal = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  struct Case {
    const char* what;
    OSVERSIONINFOEXW* info;
    DWORD type_mask;
    ULONGLONG condition_mask;
    DWORD error;
  };
  const Case cases[] = {
      {"no field", &info, 0, major_equal, ERROR_BAD_ARGUMENTS},
      {"no condition", &info, VER_MAJORVERSION, 0, ERROR_BAD_ARGUMENTS},
      {"a field without its condition", &info, VER_MAJORVERSION | VER_MINORVERSION, major_equal,
       ERROR_BAD_ARGUMENTS},
      {"no structure", nullptr, VER_MAJORVERSION, major_equal, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoW(c.info, c.type_mask, c.condition_mask));
    EXPECT_EQ(GetLastError(), c.error);
  }
  model::FailNth("VerifyVersionInfoW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION, major_equal));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_MAJORVERSION, major_equal));
}

// ---- Common application data folder --------------------------------------------------------

using FolderTest = ModelTest;

wstring FolderPath(int folder, HRESULT* result) {
  WCHAR path[MAX_PATH] = {};
  *result = SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

TEST_F(FolderTest, CommonAppDataIsProgramDataUntilTheMachineSaysOtherwise) {
  HRESULT result = E_FAIL;
  EXPECT_EQ(FolderPath(CSIDL_COMMON_APPDATA, &result), u"C:\\ProgramData");
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  model::SetCommonAppDataFolder(u"D:\\Shared Data");
  EXPECT_EQ(FolderPath(CSIDL_COMMON_APPDATA, &result), u"D:\\Shared Data");
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(GetFileAttributesW(u"d:\\shared data"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(FolderTest, AFolderThatIsGoneIsReportedUnlessCreatedOrNotVerified) {
  model::RemoveFile(u"C:\\ProgramData");
  HRESULT result = S_OK;
  FolderPath(CSIDL_COMMON_APPDATA, &result);
  EXPECT_EQ(result, E_INVALIDARG);
  EXPECT_EQ(FolderPath(CSIDL_COMMON_APPDATA | CSIDL_FLAG_DONT_VERIFY, &result), u"C:\\ProgramData");
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(FolderPath(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, &result), u"C:\\ProgramData");
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(FolderTest, OtherFoldersAndMissingBuffersFail) {
  const int kAppData = 0x001A;
  HRESULT result = S_OK;
  FolderPath(kAppData, &result);
  EXPECT_EQ(result, E_INVALIDARG);
  EXPECT_EQ(TakeUnsupported(), 1u);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, nullptr), E_INVALIDARG);
  model::FailNth("SHGetFolderPathW", 1, E_ACCESSDENIED);
  FolderPath(CSIDL_COMMON_APPDATA, &result);
  EXPECT_EQ(result, E_ACCESSDENIED);
}

// ---- Environment -------------------------------------------------------------------------------

using EnvironmentTest = ModelTest;

TEST_F(EnvironmentTest, ExpandsDefinedVariablesAndLeavesTheRest) {
  model::SetEnvironmentVariable(u"AppRoot", u"C:\\Apps");
  struct Case {
    wstring source;
    wstring expected;
  };
  const Case cases[] = {
      {u"%AppRoot%\\apo.dll", u"C:\\Apps\\apo.dll"},
      {u"%APPROOT%", u"C:\\Apps"},
      {u"a%approot%b%AppRoot%", u"aC:\\AppsbC:\\Apps"},
      {u"%SystemRoot%\\System32\\x.dll", u"C:\\Windows\\System32\\x.dll"},
      {u"%Missing%\\apo.dll", u"%Missing%\\apo.dll"},
      {u"%Missing%%AppRoot%", u"%Missing%C:\\Apps"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"plain", u"plain"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.source));
    WCHAR buffer[MAX_PATH];
    DWORD result = ExpandEnvironmentStringsW(c.source.c_str(), buffer, MAX_PATH);
    EXPECT_EQ(result, c.expected.size() + 1);
    EXPECT_EQ(wstring(buffer), c.expected);
  }
}

TEST_F(EnvironmentTest, TooSmallABufferGetsTheNeededSizeAndStaysUntouched) {
  model::SetEnvironmentVariable(u"AppRoot", u"C:\\Apps");
  const wstring expected = u"C:\\Apps\\apo.dll";
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%AppRoot%\\apo.dll", nullptr, 0), expected.size() + 1);
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%AppRoot%\\apo.dll", buffer, 8), expected.size() + 1);
  EXPECT_EQ(wstring(buffer, 8), wstring(8, u'#'));
  // Exactly the needed size fits.
  WCHAR exact[16];
  ASSERT_EQ(expected.size() + 1, 16u);
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%AppRoot%\\apo.dll", exact, 16), 16u);
  EXPECT_EQ(wstring(exact), expected);

  model::FailNth("ExpandEnvironmentStringsW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ExpandEnvironmentStringsW(u"x", exact, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(EnvironmentTest, SettingAVariableAgainReplacesItWhateverItsCase) {
  model::SetEnvironmentVariable(u"AppRoot", u"C:\\Old");
  model::SetEnvironmentVariable(u"APPROOT", u"C:\\New");
  WCHAR buffer[MAX_PATH];
  ExpandEnvironmentStringsW(u"%AppRoot%", buffer, MAX_PATH);
  EXPECT_EQ(wstring(buffer), u"C:\\New");
}

// ---- Files -------------------------------------------------------------------------------------

class FileTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    model::AddFile(u"C:\\Program Files\\Zelvar\\apo.dll");
    model::AddFolder(u"C:\\Data\\Empty");
    model::SetCurrentDirectory(u"C:\\Program Files");
  }
};

TEST_F(FileTest, NamesAreComparedAsWindowsComparesThem) {
  const DWORD kFile = FILE_ATTRIBUTE_NORMAL;
  const DWORD kFolder = FILE_ATTRIBUTE_DIRECTORY;
  const DWORD kNone = INVALID_FILE_ATTRIBUTES;
  struct Case {
    wstring path;
    DWORD attributes;
    DWORD error;  // when attributes is kNone
  };
  const Case cases[] = {
      {u"C:\\Program Files\\Zelvar\\apo.dll", kFile, 0},
      {u"c:/program files/ZELVAR//APO.DLL", kFile, 0},
      {u"Zelvar\\apo.dll", kFile, 0},
      {u".\\Zelvar\\..\\Zelvar\\.\\apo.dll", kFile, 0},
      {u"\\Program Files\\Zelvar\\apo.dll", kFile, 0},
      {u"C:Zelvar\\apo.dll", kFile, 0},
      {u"C:\\..\\Program Files\\Zelvar\\apo.dll", kFile, 0},
      {u"C:\\Program Files\\Zelvar\\apo.dll.", kFile, 0},
      {u"C:\\Program Files\\Zelvar.\\apo.dll", kFile, 0},
      {u"C:\\Program Files\\Zelvar", kFolder, 0},
      {u"C:\\Program Files\\Zelvar\\", kFolder, 0},
      {u"..\\Data\\Empty", kFolder, 0},
      {u"C:\\", kFolder, 0},
      {u".", kFolder, 0},
      {u"C:\\Program Files\\Zelvar\\other.dll", kNone, ERROR_FILE_NOT_FOUND},
      {u"C:\\Data\\Empty\\apo.dll", kNone, ERROR_FILE_NOT_FOUND},
      {u"C:\\Nowhere\\apo.dll", kNone, ERROR_PATH_NOT_FOUND},
      {u"C:\\Program Files\\Zelvar\\apo.dll\\inner", kNone, ERROR_PATH_NOT_FOUND},
      {u"C:\\Program Files\\Zelvar\\apo.dll\\", kNone, ERROR_INVALID_NAME},
      {u"E:\\", kNone, ERROR_PATH_NOT_FOUND},
      {u"E:\\apo.dll", kNone, ERROR_PATH_NOT_FOUND},
      {u"", kNone, ERROR_PATH_NOT_FOUND},
      {u"C:\\Program Files\\Zel?ar\\apo.dll", kNone, ERROR_INVALID_NAME},
      {u"C:\\a<b", kNone, ERROR_INVALID_NAME},
      {u"C:\\a|b", kNone, ERROR_INVALID_NAME},
      {u"C:\\a*", kNone, ERROR_INVALID_NAME},
      {u"C:\\a\"b", kNone, ERROR_INVALID_NAME},
      {wstring(u"C:\\a\x01"), kNone, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attributes);
    if (c.attributes == kNone) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(FileTest, FoldersAreNeverFilesAndFilesImplyTheirFolders) {
  model::AddFolder(u"C:\\Looks\\Like.dll");
  EXPECT_EQ(GetFileAttributesW(u"C:\\Looks\\Like.dll"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Looks\\Like.dll", nullptr), 0u);
  EXPECT_NE(GetLastError(), 0u);

  model::AddFile(u"C:\\a\\b\\c.txt");
  EXPECT_EQ(GetFileAttributesW(u"C:\\a"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\a\\b"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  // A file cannot stand where a folder is, nor a folder inside a file.
  model::AddFile(u"C:\\a\\b");
  model::AddFolder(u"C:\\a\\b\\c.txt\\d");
  EXPECT_EQ(TakeUnsupported(), 2u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\a\\b"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\a\\b\\c.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FileTest, RemovingAFileOrAFolderTakesItAway) {
  model::AddFile(u"C:\\Data\\Empty\\one.txt");
  model::RemoveFile(u"c:/program files/zelvar/APO.DLL");
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Program Files\\Zelvar\\apo.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  model::RemoveFile(u"C:\\Data");
  EXPECT_EQ(GetFileAttributesW(u"C:\\Data\\Empty\\one.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Data"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Names that merely begin like the folder stay.
  model::AddFile(u"C:\\Database.txt");
  model::RemoveFile(u"C:\\Data");
  EXPECT_EQ(GetFileAttributesW(u"C:\\Database.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

// A 32-bit process on 64-bit Windows: which native file each name reaches through the redirector.
TEST_F(FileTest, TheRedirectorSparesTheSharedSystemFolders) {
  model::SetWow64Process(true);
  const wstring kNative[] = {u"C:\\Windows\\System32\\a.dll",
                             u"C:\\Windows\\SysWOW64\\a.dll",
                             u"C:\\Windows\\System32\\drivers\\etc\\hosts",
                             u"C:\\Windows\\System32\\spool\\a.dll",
                             u"C:\\Windows\\System32\\DriverStore\\a.inf",
                             u"C:\\Windows\\SysWOW64\\DriverStore\\a.inf",
                             u"C:\\Windows\\lastgood\\SysWOW64\\a.dll",
                             u"C:\\Windows\\SysWOW64\\regedit.exe"};
  for (const wstring& path : kNative) model::AddFile(path);
  // Each asked-for name with the one native file that must answer it; the others are removed.
  struct Case {
    wstring asked;
    size_t native;
    std::pair<DWORD, DWORD> os;
  };
  const Case cases[] = {
      {u"C:\\Windows\\System32\\a.dll", 1, {10, 0}},
      {u"C:\\Windows\\Sysnative\\a.dll", 0, {10, 0}},
      {u"c:\\windows\\system32\\DRIVERS\\etc\\hosts", 2, {10, 0}},
      {u"C:\\Windows\\System32\\spool\\a.dll", 3, {10, 0}},
      {u"C:\\Windows\\System32\\DriverStore\\a.inf", 4, {6, 1}},
      {u"C:\\Windows\\System32\\DriverStore\\a.inf", 5, {6, 0}},
      {u"C:\\Windows\\lastgood\\System32\\a.dll", 6, {10, 0}},
      {u"C:\\Windows\\regedit.exe", 7, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.asked));
    model::SetOsVersion(c.os.first, c.os.second, 0, 0, 7601);
    EXPECT_EQ(GetFileAttributesW(c.asked.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    model::RemoveFile(kNative[c.native]);
    EXPECT_EQ(GetFileAttributesW(c.asked.c_str()), INVALID_FILE_ATTRIBUTES);
    model::AddFile(kNative[c.native]);
  }
}

TEST_F(FileTest, InjectedFaultsFailTheLookup) {
  model::FailNth("GetFileAttributesW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Program Files\\Zelvar\\apo.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Program Files\\Zelvar\\apo.dll"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

// ---- Version resources -------------------------------------------------------------------------

class VersionResourceTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    model::AddVersionedFile(u"C:\\Program Files\\Zelvar\\apo.dll", 0x00030000, 0x004D0005, 0x00030001,
                            0x00020003);
    model::AddFile(u"C:\\Program Files\\Zelvar\\plain.dll");
  }
  // Reads the fixed information the way callers do; false when any step fails.
  static bool ReadFixedInfo(const wstring& path, VS_FIXEDFILEINFO* info) {
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return false;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
    void* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), u"\\", &fixed, &length)) return false;
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    // The answer points into the caller's block.
    EXPECT_GE(static_cast<unsigned char*>(fixed), data.data());
    EXPECT_LE(static_cast<unsigned char*>(fixed) + length, data.data() + data.size());
    std::memcpy(info, fixed, sizeof(*info));
    return true;
  }
};

TEST_F(VersionResourceTest, GivesTheFixedVersionsOfTheFile) {
  for (const wstring& path : {wstring(u"C:\\Program Files\\Zelvar\\apo.dll"), wstring(u"c:/PROGRAM FILES/zelvar/Apo.dll")}) {
    SCOPED_TRACE(Narrow(path));
    VS_FIXEDFILEINFO info = {};
    ASSERT_TRUE(ReadFixedInfo(path, &info));
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info.dwProductVersionMS, 0x00030000u);
    EXPECT_EQ(info.dwProductVersionLS, 0x004D0005u);
    EXPECT_EQ(info.dwFileVersionMS, 0x00030001u);
    EXPECT_EQ(info.dwFileVersionLS, 0x00020003u);
    EXPECT_EQ(HIWORD(info.dwProductVersionMS), 3);
    EXPECT_EQ(LOWORD(info.dwProductVersionMS), 0);
  }
  model::SetCurrentDirectory(u"C:\\Program Files\\Zelvar");
  VS_FIXEDFILEINFO info = {};
  EXPECT_TRUE(ReadFixedInfo(u"apo.dll", &info));
}

TEST_F(VersionResourceTest, FilesWithoutVersionAndMissingFilesHaveNoSize) {
  struct Case {
    wstring path;
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\Program Files\\Zelvar\\plain.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {u"C:\\Program Files\\Zelvar\\missing.dll", ERROR_FILE_NOT_FOUND},
      {u"C:\\Elsewhere\\apo.dll", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    unsigned char data[256];
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof(data), data));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(VersionResourceTest, ATooSmallBufferGetsATruncatedBlockWithoutTheFixedInfo) {
  const wstring path = u"C:\\Program Files\\Zelvar\\apo.dll";
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 24u);
  std::vector<unsigned char> data(size, 0xAB);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 24, data.data()));
  for (size_t i = 24; i < data.size(); ++i) ASSERT_EQ(data[i], 0xAB) << "byte " << i << " written";
  void* fixed = reinterpret_cast<void*>(0x1);
  UINT length = 1;
  EXPECT_FALSE(VerQueryValueW(data.data(), u"\\", &fixed, &length));
  EXPECT_EQ(fixed, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(VersionResourceTest, OtherSubBlocksAreNotModelled) {
  const wstring path = u"C:\\Program Files\\Zelvar\\apo.dll";
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<unsigned char> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  void* value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", &value, &length));
  EXPECT_EQ(TakeUnsupported(), 1u);
}

// ---- Reset ---------------------------------------------------------------------------------------

using SystemResetTest = ModelTest;

TEST_F(SystemResetTest, ResetBringsBackTheDefaultMachine) {
  model::SetOsVersion(6, 1, 1, 0, 7601);
  model::SetCommonAppDataFolder(u"D:\\Data");
  model::SetEnvironmentVariable(u"AppRoot", u"C:\\Apps");
  model::AddVersionedFile(u"C:\\x\\apo.dll", 0x00030000, 0);
  model::SetCurrentDirectory(u"C:\\x");

  model::Reset();

  EXPECT_TRUE(IsVersion(10, 0, 0, 0, false));
  HRESULT result = E_FAIL;
  EXPECT_EQ(FolderPath(CSIDL_COMMON_APPDATA, &result), u"C:\\ProgramData");
  WCHAR buffer[MAX_PATH];
  ExpandEnvironmentStringsW(u"%AppRoot%", buffer, MAX_PATH);
  EXPECT_EQ(wstring(buffer), u"%AppRoot%");
  EXPECT_EQ(GetFileAttributesW(u"C:\\x\\apo.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"D:\\Data"), INVALID_FILE_ATTRIBUTES);
  model::AddFile(u"C:\\Windows\\System32\\here.dll");
  EXPECT_EQ(GetFileAttributesW(u"here.dll"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

}  // namespace

#endif  // _WIN32
