// The .reg loader, through the Win32 API only, so that the same tests run on the model and on
// Windows. Every test works under HKLM\Software\OstrelTest\RegLoader (and one key of
// HKEY_CLASSES_ROOT), which the fixture deletes before and after.
#include "testing/reg_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "testing/native_view.h"
#include "testing/text.h"
#ifdef OSTREL_PLATFORM_MODEL
#include "platform/model/model.h"
#endif

namespace ostrel_testing {
namespace {

using String = std::basic_string<WCHAR>;
using Bytes = std::vector<BYTE>;

const WCHAR kRoot[] = TEXT("Software\\OstrelTest\\RegLoader");
const WCHAR kClassesRoot[] = TEXT("OstrelTest.RegLoader");
const char kHeader[] = "Windows Registry Editor Version 5.00";

struct Value {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  Bytes data;
};

// Reads a value of a key below the test root (or below `root` itself when `sub_key` is given
// in full) exactly as it is stored, in the native view, where the loader writes as regedit does.
Value ReadValue(HKEY root, const String& sub_key, const String& name) {
  Value value;
  HKEY key = nullptr;
  value.status = RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_QUERY_VALUE | kNativeView, &key);
  if (value.status != ERROR_SUCCESS) return value;
  DWORD size = 0;
  value.status = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, nullptr, &size);
  if (value.status == ERROR_SUCCESS) {
    value.data.resize(size + 1);  // one spare byte, so that a zero size still has a buffer
    value.status =
        RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
    value.data.resize(size);
  }
  RegCloseKey(key);
  return value;
}

Value ReadTestValue(const String& key, const String& name) {
  return ReadValue(HKEY_LOCAL_MACHINE, String(kRoot) + TEXT("\\") + key, name);
}

LSTATUS OpenStatus(HKEY root, const String& sub_key) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_QUERY_VALUE | kNativeView, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  return status;
}

// Test files name their keys relative to the test root, written as "$ROOT".
std::string WithRoot(std::string text) {
  const std::string root = "HKEY_LOCAL_MACHINE\\Software\\OstrelTest\\RegLoader";
  for (size_t at = text.find("$ROOT"); at != std::string::npos;
       at = text.find("$ROOT", at + root.size()))
    text.replace(at, 5, root);
  return text;
}

class RegLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { DeleteTestKeys(); }
  void TearDown() override { DeleteTestKeys(); }

  static void DeleteTestKeys() {
    for (auto [root, path] : {std::make_pair(HKEY_LOCAL_MACHINE, kRoot),
                              std::make_pair(HKEY_CLASSES_ROOT, kClassesRoot)}) {
      const LSTATUS status = DeleteTreeInView(root, path, kNativeView);
      ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
    }
  }

  // Loads a version 5 file (header and "$ROOT" added); the empty text on success, else the error.
  static std::string Load(const std::string& body) {
    RegLoadError error;
    if (LoadRegText(std::string(kHeader) + "\n\n" + WithRoot(body), "test.reg", &error)) return "";
    return FormatRegLoadError(error);
  }
};

TEST_F(RegLoaderTest, EachValueTypeReadsBackByteExact) {
  struct Case {
    const char* line;
    const WCHAR* name;
    DWORD type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {R"("Sz"="Hello")", TEXT("Sz"), REG_SZ, TextBytes(TEXT("Hello"), true)},
      {R"("EmptySz"="")", TEXT("EmptySz"), REG_SZ, TextBytes(TEXT(""), true)},
      {R"("Esc\"aped\\"="a\\b\"c")", TEXT("Esc\"aped\\"), REG_SZ, TextBytes(TEXT("a\\b\"c"), true)},
      {u8"\"Unicode\"=\"Gr\u00fc\u00dfe \u20ac\U0001D11E\"", TEXT("Unicode"), REG_SZ,
       TextBytes(TEXT("Gr\u00fc\u00dfe \u20ac\U0001D11E"), true)},
      {R"(@="Default")", TEXT(""), REG_SZ, TextBytes(TEXT("Default"), true)},
      {R"("Dword"=dword:0000ff01)", TEXT("Dword"), REG_DWORD, {0x01, 0xff, 0x00, 0x00}},
      {R"("ShortDword"=dword:7)", TEXT("ShortDword"), REG_DWORD, {0x07, 0x00, 0x00, 0x00}},
      {R"("Binary"=hex:00,7f,FF)", TEXT("Binary"), REG_BINARY, {0x00, 0x7f, 0xff}},
      {R"("EmptyBinary"=hex:)", TEXT("EmptyBinary"), REG_BINARY, {}},
      {R"("Expand"=hex(2):25,00,41,00,25,00,00,00)", TEXT("Expand"), REG_EXPAND_SZ,
       TextBytes(TEXT("%A%"), true)},
      {R"("Multi"=hex(7):61,00,00,00,62,00,00,00,00,00)",
       TEXT("Multi"),
       REG_MULTI_SZ,
       {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
      {R"("Qword"=hex(b):08,07,06,05,04,03,02,01)",
       TEXT("Qword"),
       REG_QWORD,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {R"("None"=hex(0):aa)", TEXT("None"), REG_NONE, {0xaa}},
      {R"("OddType"=hex(12345):01,02)", TEXT("OddType"), 0x12345, {0x01, 0x02}},
      {"\"Continued\"=hex:01,02,\\\n  03,\\\n\t04 ; a comment",
       TEXT("Continued"),
       REG_BINARY,
       {1, 2, 3, 4}},
      {R"("Spaced"  =  dword:00000001   ; blanks and a comment)",
       TEXT("Spaced"),
       REG_DWORD,
       {1, 0, 0, 0}},
      {"\"Rewritten\"=\"first\"\n\"Rewritten\"=dword:00000002",
       TEXT("Rewritten"),
       REG_DWORD,
       {2, 0, 0, 0}},
  };
  std::string body = "[$ROOT\\Types]\n";
  for (const Case& c : cases) body += std::string(c.line) + "\n";
  ASSERT_EQ(Load(body), "");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Value value = ReadTestValue(TEXT("Types"), c.name);
    ASSERT_EQ(value.status, ERROR_SUCCESS);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.data, c.data);
  }
}

// The same machine described in each accepted header, encoding and line ending.
TEST_F(RegLoaderTest, HeadersEncodingsAndLineEndingsAgree) {
  enum class Encoding { kUtf8, kUtf8Bom, kUtf16LeBom };
  struct Case {
    const char* label;
    const WCHAR* header;
    const WCHAR* expand;  // REGEDIT4 keeps hex(2) text in 8-bit characters
    const WCHAR* newline;
    Encoding encoding;
  };
  const WCHAR* const kWideExpand = TEXT("hex(2):25,00,41,00,25,00,00,00");
  const WCHAR* const kNarrowExpand = TEXT("hex(2):25,41,25,00");
  const std::vector<Case> cases = {
      {"v5 UTF-8 LF", TEXT("Windows Registry Editor Version 5.00"), kWideExpand, TEXT("\n"),
       Encoding::kUtf8},
      {"v5 UTF-8 BOM CRLF", TEXT("Windows Registry Editor Version 5.00"), kWideExpand, TEXT("\r\n"),
       Encoding::kUtf8Bom},
      {"v5 UTF-16LE BOM CRLF", TEXT("Windows Registry Editor Version 5.00"), kWideExpand,
       TEXT("\r\n"), Encoding::kUtf16LeBom},
      {"REGEDIT4 LF", TEXT("REGEDIT4"), kNarrowExpand, TEXT("\n"), Encoding::kUtf8},
      {"REGEDIT4 CRLF", TEXT("REGEDIT4"), kNarrowExpand, TEXT("\r\n"), Encoding::kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTestKeys();
    const String n = c.newline;
    const String text = String(c.header) + n + n +
                        TEXT("[HKEY_LOCAL_MACHINE\\Software\\OstrelTest\\RegLoader\\Encoded]") + n +
                        TEXT("\"Text\"=\"Gr\u00fc\u00dfe \u20ac\"") + n + TEXT("\"Expand\"=") +
                        c.expand + n;
    std::string bytes;
    if (c.encoding == Encoding::kUtf16LeBom) {
      const Bytes utf16 = TextBytes(text, false);
      bytes = "\xFF\xFE" + std::string(utf16.begin(), utf16.end());
    } else {
      bytes = c.encoding == Encoding::kUtf8Bom ? "\xEF\xBB\xBF" : "";
      bytes += Narrow(text);
    }
    RegLoadError error;
    ASSERT_TRUE(LoadRegText(bytes, "encoded.reg", &error)) << FormatRegLoadError(error);

    const Value text_value = ReadTestValue(TEXT("Encoded"), TEXT("Text"));
    ASSERT_EQ(text_value.status, ERROR_SUCCESS);
    EXPECT_EQ(text_value.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text_value.data, TextBytes(TEXT("Gr\u00fc\u00dfe \u20ac"), true));
    const Value expand = ReadTestValue(TEXT("Encoded"), TEXT("Expand"));
    ASSERT_EQ(expand.status, ERROR_SUCCESS);
    EXPECT_EQ(expand.type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(expand.data, TextBytes(TEXT("%A%"), true));
  }
}

TEST_F(RegLoaderTest, KeyLinesAcceptShortAndLongRootNames) {
  ASSERT_EQ(
      Load("[HKLM\\Software\\OstrelTest\\RegLoader\\Short]\n\"a\"=dword:1\n"
           "[hkey_local_machine\\Software\\OstrelTest\\RegLoader\\Lower\\Deep]\n\"b\"=dword:2\n"
           "[HKCR\\OstrelTest.RegLoader\\Short]\n\"c\"=dword:3\n"
           "[HKEY_CLASSES_ROOT\\OstrelTest.RegLoader]\n\"d\"=dword:4\n"),
      "");
  EXPECT_EQ(ReadTestValue(TEXT("Short"), TEXT("a")).data, Bytes({1, 0, 0, 0}));
  EXPECT_EQ(ReadTestValue(TEXT("Lower\\Deep"), TEXT("b")).data, Bytes({2, 0, 0, 0}));
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, TEXT("OstrelTest.RegLoader\\Short"), TEXT("c")).data,
            Bytes({3, 0, 0, 0}));
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, TEXT("OstrelTest.RegLoader"), TEXT("d")).data,
            Bytes({4, 0, 0, 0}));
}

TEST_F(RegLoaderTest, DeletesTreesAndValuesAndToleratesMissingOnes) {
  ASSERT_EQ(Load("[$ROOT\\Keep]\n\"x\"=\"1\"\n\"y\"=\"2\"\n@=\"default\"\n"
                 "[$ROOT\\Gone\\Child\\Grandchild]\n\"z\"=\"3\"\n"),
            "");
  ASSERT_EQ(ReadTestValue(TEXT("Gone\\Child\\Grandchild"), TEXT("z")).status, ERROR_SUCCESS);

  ASSERT_EQ(Load("[-$ROOT\\Gone]\n"
                 "[-$ROOT\\NeverThere]\n"
                 "[$ROOT\\Keep]\n\"x\"=-\n@=-\n\"missing\"=-\n"),
            "");
  EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, String(kRoot) + TEXT("\\Gone")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadTestValue(TEXT("Keep"), TEXT("x")).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadTestValue(TEXT("Keep"), TEXT("")).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadTestValue(TEXT("Keep"), TEXT("y")).data, TextBytes(TEXT("2"), true));
}

// Each malformed file starts with a valid key and value (unless the fault comes first) and
// must change nothing at all: the parse finishes before anything is written.
TEST_F(RegLoaderTest, MalformedFileNamesTheLineAndAppliesNothing) {
  const std::string kValid = "[$ROOT\\Before]\n\"Ok\"=dword:00000001\n";  // lines 3 and 4
  struct Case {
    const char* label;
    std::string text;  // whole file; "$ROOT" stands for the test root
    int line;
    const char* message;  // a part of the expected message
  };
  const std::string v5 = std::string(kHeader) + "\n\n";
  const std::vector<Case> cases = {
      {"bad header", "Windows Registry Editor Version 4.00\n\n" + kValid, 1, "expected the header"},
      {"no header", kValid, 1, "expected the header"},
      {"empty file", "", 0, "expected the header"},
      {"unterminated string", v5 + kValid + "\"Name\"=\"abc\n", 5, "unterminated string"},
      {"unterminated name", v5 + kValid + "\"Name=\"abc\"\n", 5, "expected '='"},
      {"unknown escape", v5 + kValid + "\"Name\"=\"a\\nb\"\n", 5, "unknown escape"},
      {"text after the value", v5 + kValid + "\"Name\"=\"a\" b\n", 5, "after the value"},
      {"bad hex", v5 + kValid + "\"Bin\"=hex:01,zz\n", 5, "bad hex byte"},
      {"bad hex on a continued line", v5 + kValid + "\"Bin\"=hex:01,\\\n  02,0g\n", 6,
       "bad hex byte"},
      {"hex without commas", v5 + kValid + "\"Bin\"=hex:0102\n", 5, "expected ','"},
      {"hex ending in a comma", v5 + kValid + "\"Bin\"=hex:01,02,\n", 5, "ends with a comma"},
      {"continued past the end", v5 + kValid + "\"Bin\"=hex:01,\\", 5,
       "ends inside a continued value"},
      {"bad hex type", v5 + kValid + "\"Bin\"=hex(z):01\n", 5, "bad value type"},
      {"unknown root", v5 + kValid + "[HKEY_NOWHERE\\Software]\n", 5,
       "unknown root key \"HKEY_NOWHERE\""},
      {"key without ]", v5 + kValid + "[$ROOT\\Open\n", 5, "must end with ']'"},
      {"empty key name", v5 + kValid + "[$ROOT\\\\Twice]\n", 5, "empty key name"},
      {"root deleted", v5 + kValid + "[-HKEY_LOCAL_MACHINE]\n", 5, "root key cannot be deleted"},
      {"value before any key", v5 + "\"Early\"=\"x\"\n" + kValid, 3, "value before any [key]"},
      {"value under a deleted key", v5 + kValid + "[-$ROOT\\Old]\n\"x\"=\"y\"\n", 6,
       "deleted [-key]"},
      {"bad dword digits", v5 + kValid + "\"D\"=dword:0000000g\n", 5, "bad dword"},
      {"dword too long", v5 + kValid + "\"D\"=dword:123456789\n", 5, "bad dword"},
      {"empty dword", v5 + kValid + "\"D\"=dword:\n", 5, "bad dword"},
      {"unknown data", v5 + kValid + "\"D\"=word:1\n", 5, "unrecognised value data"},
      {"stray line", v5 + kValid + "Ok=1\n", 5, "expected a [key]"},
      {"bad UTF-8", v5 + kValid + "\"T\"=\"\xC3\x28\"\n", 5, "not valid UTF-8"},
      {"UTF-16 with an odd byte count", std::string("\xFF\xFE\x52\x00\x45", 5), 0,
       "odd number of bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegLoadError error;
    ASSERT_FALSE(LoadRegText(WithRoot(c.text), "bad.reg", &error));
    EXPECT_EQ(error.source, "bad.reg");
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    const std::string where = c.line > 0 ? "bad.reg:" + std::to_string(c.line) + ": " : "bad.reg: ";
    EXPECT_EQ(FormatRegLoadError(error), where + error.message);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, kRoot), ERROR_FILE_NOT_FOUND)
        << "something was applied";
  }
}

// The Win32 calls end a name at its first NUL; a name with one in it would reach another key or
// value (a NUL right after the root would name the root itself). Such a line is an error, and
// nothing of the file is written.
TEST_F(RegLoaderTest, ANulInANameIsAnErrorOfItsLineAndTouchesNothing) {
  ASSERT_EQ(Load("[$ROOT\\Sentinel]\n\"Kept\"=dword:00000001\n"), "");
  const std::string nul(1, '\0');
  struct Case {
    const char* label;
    std::string body;  // after the header and a blank line: its first line is line 3
    int line;
  };
  const std::vector<Case> cases = {
      {"the root deleted through a NUL", "[-HKEY_LOCAL_MACHINE\\" + nul + "]\n", 3},
      {"a tree deleted through a NUL", "[-$ROOT\\Sentinel" + nul + "Other]\n", 3},
      {"a key created through a NUL", "[$ROOT\\Nul" + nul + "Hidden]\n\"v\"=dword:1\n", 3},
      {"a value deleted through a NUL", "[$ROOT\\Sentinel]\n\"Kept" + nul + "Other\"=-\n", 4},
      {"a value set through a NUL", "[$ROOT\\Sentinel]\n\"Nul" + nul + "Hidden\"=dword:2\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string result = Load(c.body);
    EXPECT_EQ(result.rfind("test.reg:" + std::to_string(c.line) + ": NUL character in the ", 0), 0u)
        << result;
    EXPECT_NE(result.find("\\x00"), std::string::npos) << result;
    EXPECT_EQ(result.find('\0'), std::string::npos) << "the message holds the NUL itself";
    EXPECT_EQ(ReadTestValue(TEXT("Sentinel"), TEXT("Kept")).data, Bytes({1, 0, 0, 0}));
    EXPECT_EQ(ReadTestValue(TEXT("Sentinel"), TEXT("Nul")).status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, String(kRoot) + TEXT("\\Nul")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, TEXT("Software")), ERROR_SUCCESS);
  }
}

// Names and depths as Windows takes them, checked while parsing, so that a file past a limit
// changes nothing. The depth is counted below the root key; the test uses HKEY_CLASSES_ROOT,
// where no view adds a level.
TEST_F(RegLoaderTest, NamesAndDepthsPastWindowsLimitsAreErrorsOfTheirLine) {
  auto path_of = [](size_t levels) {
    std::string path = "HKEY_CLASSES_ROOT\\OstrelTest.RegLoader";
    for (size_t level = 2; level <= levels; ++level) path += "\\d";
    return path;
  };
  struct Case {
    const char* label;
    std::string body;
    const char* error;  // a part of the message, or nothing when the file loads
    int line = 3;
  };
  const std::vector<Case> cases = {
      {"key name of 255", "[$ROOT\\" + std::string(255, 'k') + "]\n", nullptr},
      {"key name of 256", "[$ROOT\\" + std::string(256, 'k') + "]\n",
       "key name too long (Windows allows 255 characters): \"kkk"},
      {"value name of 16383", "[$ROOT\\V]\n\"" + std::string(16383, 'v') + "\"=dword:1\n", nullptr},
      {"value name of 16384", "[$ROOT\\V]\n\"" + std::string(16384, 'v') + "\"=dword:1\n",
       "value name too long (Windows allows 16383 characters): \"vvv", 4},
      {"512 levels", "[" + path_of(512) + "]\n\"Deepest\"=dword:1\n", nullptr},
      {"513 levels", "[" + path_of(513) + "]\n", "key path too deep: 513 levels below the root key"},
      {"a deleted tree of 100000 levels", "[-" + path_of(100000) + "]\n",
       "key path too deep: 100000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTestKeys();
    const std::string result = Load(c.body);
    if (!c.error) {
      EXPECT_EQ(result, "");
      continue;
    }
    EXPECT_EQ(result.rfind("test.reg:" + std::to_string(c.line) + ": ", 0), 0u) << result;
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_LT(result.size(), 200u) << "the message quotes too much";
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, kRoot), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStatus(HKEY_CLASSES_ROOT, kClassesRoot), ERROR_FILE_NOT_FOUND);
  }
}

// A message quotes the offending text cut to a readable length, with the length said, and
// control characters escaped, so that it stays one line whatever the file holds.
TEST_F(RegLoaderTest, MessagesQuoteTheTextCutShortAndEscaped) {
  struct Case {
    const char* label;
    std::string body;
    const char* starts;  // the message's start, after the file name and line
    const char* ends;
  };
  const std::vector<Case> cases = {
      {"a line of 1 MB", std::string(1024 * 1024, 'x') + "\n",
       "expected a [key], a \"value\"= or @=, got \"xxxx", "\"... (1048576 characters)"},
      {"control characters", "Bad\x01\x1b[31m\tline\x7f\n",
       "expected a [key], a \"value\"= or @=, got \"Bad\\x01\\x1B[31m\\x09line\\x7F\"", "line\\x7F\""},
      {"a long root name", "[" + std::string(5000, 'R') + "\\Key]\n", "unknown root key \"RRRR",
       "\"... (5000 characters) (HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT are known)"},
      {"text after a value", "[$ROOT\\K]\n\"v\"=\"a\" " + std::string(3000, 'y') + "\r\x1b\n",
       "unexpected \"yyyy", "\"... (3002 characters) after the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string result = Load(c.body);
    const size_t text = result.find(": ");
    ASSERT_NE(text, std::string::npos) << result;
    result.erase(0, text + 2);
    EXPECT_EQ(result.rfind(c.starts, 0), 0u) << result;
    const std::string ends = c.ends;
    EXPECT_TRUE(result.size() >= ends.size() &&
                result.compare(result.size() - ends.size(), ends.size(), ends) == 0)
        << result;
    EXPECT_LT(result.size(), 200u);
    for (char ch : result) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << result;
  }
}

TEST_F(RegLoaderTest, LoadsFilesAndNamesTheOneItCannotOpen) {
  const std::string path = "reg_loader_test.reg";
  {
    std::ofstream file(path, std::ios::binary);
    file << "\xEF\xBB\xBF" << kHeader << "\r\n\r\n"
         << WithRoot("[$ROOT\\File]\r\n\"v\"=dword:0000002a\r\n");
  }
  RegLoadError error;
  const bool loaded = LoadRegFile(path, &error);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded) << FormatRegLoadError(error);
  EXPECT_EQ(ReadTestValue(TEXT("File"), TEXT("v")).data, Bytes({0x2a, 0, 0, 0}));

  ASSERT_FALSE(LoadRegFile("no_such_dir/none.reg", &error));
  EXPECT_EQ(error.source, "no_such_dir/none.reg");
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(FormatRegLoadError(error), "no_such_dir/none.reg: cannot open the file");
}

// A Win32 call that fails while applying is reported with the line that asked for it, and the
// key the loader had open is closed. Only the model can make a registry call fail on purpose.
TEST_F(RegLoaderTest, FailedWin32CallNamesItsLineAndClosesTheKey) {
#ifdef OSTREL_PLATFORM_MODEL
  const long open_keys = model::GetCounts().open_keys;
  model::FailNth("RegSetValueExW", 2, ERROR_ACCESS_DENIED);
  const std::string result =
      Load("[$ROOT\\Failing]\n\"first\"=dword:1\n\"second\"=dword:2\n\"third\"=dword:3\n");
  model::ClearFaults();
  EXPECT_EQ(result, "test.reg:5: RegSetValueExW(\"second\") failed with error 5");
  EXPECT_EQ(model::GetCounts().open_keys, open_keys);
  EXPECT_EQ(ReadTestValue(TEXT("Failing"), TEXT("first")).status, ERROR_SUCCESS);
  EXPECT_EQ(ReadTestValue(TEXT("Failing"), TEXT("third")).status, ERROR_FILE_NOT_FOUND);
#else
  GTEST_SKIP() << "making a registry call fail on purpose needs the model's fault injection";
#endif
}

}  // namespace
}  // namespace ostrel_testing
