// --export's text: what regedit writes, the keys the library reads and nothing else, from the
// 64-bit view, and a file that the .reg loader takes back as the same machine. On the model; the
// Windows build's export is tried under Wine by export_roundtrip.cmake.
#include <gtest/gtest.h>

#include <tuple>

#include "common/owners.h"
#include "export.h"
#include "platform/model/model.h"
#include "registry.h"
#include "testing/machine.h"
#include "testing/native_view.h"
#include "testing/reg_loader.h"

namespace ostrel_monitor {
namespace {

using ostrel_testing::TextBytes;

// The paths here leave out the root key, because Set takes it as its own argument; the expected
// texts spell the root out in full. kRender and kSpeakers go under HKEY_LOCAL_MACHINE, kApoClass
// under HKEY_CLASSES_ROOT.
const String kRender = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");
const String kSpeakers = TEXT("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}");
const String kApoClass = TEXT("CLSID\\{0d490185-0ef5-4e25-9994-ef95218a851c}");

// Gives the four bytes lowest first, as REG_DWORD data is stored: 0xA1B2C3D4 becomes D4 C3 B2 A1,
// which the export must turn round again to print dword:a1b2c3d4.
std::vector<BYTE> Dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// Writes one value in the given view (the audio view unless told), and remembers it.
struct Written {
  HKEY root;
  String path;
  // Empty for the key's default value, which the export writes as @.
  String name;
  DWORD type;
  std::vector<BYTE> data;
};
// Shared by all the tests of the process and added to by each Set in the audio view, so a test
// that reads it has to clear it before its first write.
std::vector<Written> g_Written;

// Returns void because ASSERT_EQ needs that. A failed write is reported and leaves only this
// function: the value is not remembered, and the calling test runs on.
void Set(HKEY root, const String& path, const String& name, DWORD type, const std::vector<BYTE>& data,
         REGSAM view = kAudioView) {
  ASSERT_EQ(ostrel_testing::SetValueInView(root, path, name, type, data.data(), static_cast<DWORD>(data.size()), view),
            ERROR_SUCCESS);
  if (view == kAudioView) g_Written.push_back({root, path, name, type, data});
}

// The export as text, after checking that it is UTF-16LE with a byte-order mark; every
// character of these tests' machines is ASCII.
std::string Decoded(const std::string& bytes) {
  // The checks are EXPECT, not ASSERT, since a function that returns a string cannot hold an
  // ASSERT. The code below must therefore get through input that is too short or of odd length.
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "no UTF-16LE byte-order mark";
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::string text;
  // Starts behind the two bytes of the mark. The test on i + 1 keeps a lone last byte from being
  // read as half of a pair.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    // Low byte first: 41 00 gives 0x41. Without the casts a byte from 0x80 up could be
    // sign-extended where char is signed and spoil the upper half.
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    EXPECT_LT(unit, 0x80u);
    text.push_back(static_cast<char>(unit));
  }
  return text;
}

// Fills the machine with one value for each form the export can take. The order of the calls
// matters: the expected text lists the values of a key in the order they are written here, so a
// value moved or added here has to be moved or added there too.
void SmallMachine() {
  const String endpoint = kRender + TEXT("\\") + kSpeakers;
  Set(HKEY_LOCAL_MACHINE, endpoint, TEXT("DeviceState"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("{b3f8fa53-0004-438e-9003-51a46e139bfc},2"), REG_SZ,
      TextBytes(TEXT("HDAUDIO\\FUNC_01&VEN_14F1&SUBSYS_17AA3801")));
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT(""), REG_SZ, TextBytes(TEXT("the \"default\" value")));
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("expand"), REG_EXPAND_SZ,
      TextBytes(TEXT("%ProgramData%\\Zelvar")));
  // The nulls are added as WCHAR() because a literal with a null inside would end there when made
  // into a String. TextBytes adds the last null, so the list is a, null, b, null, null: ten bytes.
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("multi"), REG_MULTI_SZ,
      TextBytes(String(TEXT("a")) + WCHAR() + TEXT("b") + WCHAR()));
  std::vector<BYTE> binary;
  // Forty bytes are too many for one line. After the 13 characters of "binary"=hex: there is room
  // for 22 bytes of three characters each, which makes 79, and the backslash is the 80th; the
  // other 18 go on the next line.
  for (int i = 0; i < 40; ++i) binary.push_back(static_cast<BYTE>(i));
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("binary"), REG_BINARY, binary);
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("qword"), REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80});
  // No data at all: the line must still be written, ending right after the colon of hex(0):.
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("none"), REG_NONE, {});
  // Two bytes cannot be written as dword: followed by eight digits, so the type goes in as hex(4)
  // and the length is kept. The name also tests that a backslash is doubled in names.
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("short \\ dword"), REG_DWORD, {1, 2});
  // Without its closing null the text cannot go in quotes, as the form would not show that the
  // null is missing; hex(1) keeps the exact four bytes.
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\Properties"), TEXT("unterminated"), REG_SZ, TextBytes(TEXT("ab"), false));
  // Written after Properties but expected before it in the export, so the order of the keys does
  // not follow the order of these calls.
  Set(HKEY_LOCAL_MACHINE, endpoint + TEXT("\\FxProperties"), TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6"),
      REG_DWORD, Dword(0xA1B2C3D4));
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Zelvar Labs\\APO"), TEXT("{66E88EA2-A239-4E1F-82FF-2F45359AEC94},9"),
      REG_DWORD, Dword(2));
  // The name has 4e1f where the value above has 4E1F; the export must keep the case of each as it
  // was stored.
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Zelvar Labs\\APO\\") + kSpeakers, TEXT("{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"),
      REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\IDT\\State"), TEXT("HP"), REG_DWORD, Dword(0));
  Set(HKEY_CLASSES_ROOT, kApoClass + TEXT("\\InprocServer32"), TEXT(""), REG_SZ,
      TextBytes(TEXT("C:\\Program Files\\Zelvar Labs\\APO\\ZelvarApo.dll")));
  Set(HKEY_CLASSES_ROOT, kApoClass + TEXT("\\InprocServer32"), TEXT("ThreadingModel"), REG_SZ, TextBytes(TEXT("Both")));
}

TEST(MonitorExportTest, WritesWhatRegeditWrites) {
  ostrel_testing::Machine machine;
  SmallMachine();
  size_t keys = 0;
  const std::string text = Decoded(ExportAudioKeys(&keys));
  const std::string render = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
  const std::string endpoint = render + "\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}";
  // A key comes before its subkeys and each block ends with an empty line. The Render key has no
  // values but still gets its own header, while the class key above InprocServer32 gets none.
  const std::string expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[" + render + "]\r\n"
      "\r\n"
      "[" + endpoint + "]\r\n"
      "\"DeviceState\"=dword:00000001\r\n"
      "\r\n"
      "[" + endpoint + "\\FxProperties]\r\n"
      "\"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6\"=dword:a1b2c3d4\r\n"
      "\r\n"
      "[" + endpoint + "\\Properties]\r\n"
      "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&SUBSYS_17AA3801\"\r\n"
      "@=\"the \\\"default\\\" value\"\r\n"
      "\"expand\"=hex(2):25,00,50,00,72,00,6f,00,67,00,72,00,61,00,6d,00,44,00,61,00,74,\\\r\n"
      "  00,61,00,25,00,5c,00,5a,00,65,00,6c,00,76,00,61,00,72,00,00,00\r\n"
      "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"binary\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\r\n"
      "\"qword\"=hex(b):01,00,00,00,00,00,00,80\r\n"
      "\"none\"=hex(0):\r\n"
      "\"short \\\\ dword\"=hex(4):01,02\r\n"
      "\"unterminated\"=hex(1):61,00,62,00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO]\r\n"
      "\"{66E88EA2-A239-4E1F-82FF-2F45359AEC94},9\"=dword:00000002\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}]\r\n"
      "\"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9\"=dword:00000001\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\IDT\\State]\r\n"
      "\"HP\"=dword:00000000\r\n"
      "\r\n"
      "[HKEY_CLASSES_ROOT\\CLSID\\{0d490185-0ef5-4e25-9994-ef95218a851c}\\InprocServer32]\r\n"
      "@=\"C:\\\\Program Files\\\\Zelvar Labs\\\\APO\\\\ZelvarApo.dll\"\r\n"
      "\"ThreadingModel\"=\"Both\"\r\n"
      "\r\n";
  EXPECT_EQ(text, expected);
  // Counts the headers, including the Render key that has no values.
  EXPECT_EQ(keys, 8u);
  // Hex lists are wrapped as regedit wraps them: no line of one wider than 80 columns.
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find("\r\n", begin);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(begin, end - begin);
    // Picks the first line of a hex list by its "=hex" and the following ones by their two leading
    // spaces. Quoted strings are left out because they are not wrapped: the hardware id's line is
    // 86 characters long.
    if (line.find("=hex") != std::string::npos || line.compare(0, 2, "  ") == 0) {
      EXPECT_LE(line.size(), 80u) << line;
    }
    begin = end + 2;
  }
}

TEST(MonitorExportTest, WritesTheKeysTheLibraryReadsAndNothingElse) {
  ostrel_testing::Machine machine;
  SmallMachine();
  const String elsewhere = TEXT("SOFTWARE\\Vendor\\Settings\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}");
  const String headphones = kRender + TEXT("\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}");
  // The property spells the path in its own way; the export spells it as the registry holds it.
  Set(HKEY_LOCAL_MACHINE, headphones + TEXT("\\Properties"), kApoPathValue, REG_SZ,
      TextBytes(TEXT("Software\\VENDOR\\settings\\{9f1d7b20-3c45-4a8e-b6d2-7e0a5c9b1d62}")));
  // This key lies outside the fixed places, so it can only get into the export through the path in
  // the headphones' property.
  Set(HKEY_LOCAL_MACHINE, elsewhere, TEXT("{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"), REG_DWORD, Dword(2));
  // What the library never reads.
  Set(HKEY_LOCAL_MACHINE, elsewhere + TEXT("\\Deeper"), TEXT("x"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, headphones + TEXT("\\DeviceClasses"), TEXT("x"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, headphones + TEXT("\\Properties\\Nested"), TEXT("x"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\")
                              TEXT("{1B2C3D4E-0000-4000-8000-00000000000C}"),
      TEXT("DeviceState"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Zelvar Labs\\Other"), TEXT("x"), REG_DWORD, Dword(1));
  Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\IDT\\State\\Sub"), TEXT("x"), REG_DWORD, Dword(1));
  // A value on the class key itself, and below one in its ProgID subkey: of this class only
  // InprocServer32 is expected.
  Set(HKEY_CLASSES_ROOT, kApoClass, TEXT(""), REG_SZ, TextBytes(TEXT("Zelvar APO")));
  Set(HKEY_CLASSES_ROOT, kApoClass + TEXT("\\ProgID"), TEXT(""), REG_SZ, TextBytes(TEXT("Zelvar.Apo")));
  Set(HKEY_CLASSES_ROOT, TEXT("CLSID\\{FCDE348C-3789-43E4-B80D-BED94FBB02B8}\\InprocServer32"), TEXT(""), REG_SZ,
      TextBytes(TEXT("x.dll")));

  const std::string text = Decoded(ExportAudioKeys());
  std::vector<std::string> keys;
  // Each header follows a line end, so a key's name starts three characters after the match and
  // runs to the closing bracket: with the match at 10 and the bracket at 20, it is the seven
  // characters from 13 on.
  for (size_t at = text.find("\r\n["); at != std::string::npos; at = text.find("\r\n[", at + 1))
    keys.push_back(text.substr(at + 3, text.find("]\r\n", at) - at - 3));
  const std::string render = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
  // The whole list is compared in order, so an extra key, a missing one and a changed order all
  // fail. The headphones' own key is listed though it holds only a subkey.
  const std::vector<std::string> expected = {
      render,
      render + "\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}",
      render + "\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\\FxProperties",
      render + "\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\\Properties",
      render + "\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}",
      render + "\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\\Properties",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvar Labs\\APO\\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Settings\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\IDT\\State",
      "HKEY_CLASSES_ROOT\\CLSID\\{0d490185-0ef5-4e25-9994-ef95218a851c}\\InprocServer32",
  };
  EXPECT_EQ(keys, expected);
}

TEST(MonitorExportTest, TheLoaderTakesItBackAsTheSameMachine) {
  // Both outlive the block below, so that the first machine is gone before its export is loaded
  // into a second one.
  std::string exported;
  std::vector<Written> written;
  {
    ostrel_testing::Machine machine;
    // Drops what earlier tests in the same process wrote; those values are not on this machine,
    // and the search for them below would fail.
    g_Written.clear();
    SmallMachine();
    // Names and texts that need escaping or are not ASCII, long data, odd data.
    const String properties = kRender + TEXT("\\") + kSpeakers + TEXT("\\Properties");
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("quote \" and \\ and ] in a name"), REG_SZ, TextBytes(TEXT("a \"b\" \\c\\")));
    // The last character takes two UTF-16 units, D83C and DFA7, which must stay together and in
    // order.
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("unicode \x00e9\x20ac"), REG_SZ, TextBytes(TEXT("caf\x00e9 \xd83c\xdfa7")));
    // The text holds the same pair of characters that ends the file's own lines.
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("line break"), REG_SZ, TextBytes(TEXT("one\r\ntwo")));
    // Three bytes are one and a half UTF-16 units; the half must come back too.
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("odd"), REG_SZ, {'a', 0, 'b'});
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("null inside"), REG_SZ, TextBytes(String(TEXT("a")) + WCHAR() + TEXT("b")));
    // No bytes at all, which differs from an empty string with its two-byte null.
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("empty"), REG_SZ, {});
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("long dword"), REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("type 0x12345"), 0x12345, {9, 8, 7});
    std::vector<BYTE> large(70000);
    // The bytes run 0, 31, 62 and so on modulo 256 (the tenth is 279 - 256 = 23), so neighbours
    // differ and a lost or shifted byte shows. At 70000 bytes the value is also longer than 64
    // KiB.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 31);
    Set(HKEY_LOCAL_MACHINE, properties, TEXT("large"), REG_BINARY, large);
    Set(HKEY_LOCAL_MACHINE, properties, String(300, 'n'), REG_SZ, TextBytes(String(3000, 'v')));
    // Below the APO key the export must go down through all levels, unlike below IDT\State or the
    // key named by a property.
    Set(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Zelvar Labs\\APO\\Deep\\er\\and\\deeper"), TEXT("x"), REG_DWORD, Dword(5));
    exported = ExportAudioKeys();
    written = g_Written;
  }
  ostrel_testing::Machine machine;
  ostrel_testing::RegLoadError error;
  ASSERT_TRUE(ostrel_testing::LoadRegText(exported, "export", &error)) << ostrel_testing::FormatRegLoadError(error);
  // Every value as it was written, type and bytes...
  for (const Written& value : written) {
    const Key key = OpenKey(value.root, value.path);
    ASSERT_TRUE(key) << Narrow(value.path);
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // The default value was remembered with an empty name and is asked for with a null one.
    ASSERT_TRUE(ReadValue(key.get(), value.name.empty() ? nullptr : value.name.c_str(), &type, &data))
        << Narrow(value.name);
    EXPECT_EQ(type, value.type) << Narrow(value.name);
    EXPECT_EQ(data, value.data) << Narrow(value.name);
  }
  // ... and nothing besides: the same export again.
  EXPECT_EQ(ExportAudioKeys(), exported);
}

TEST(MonitorExportTest, ReadsThe64BitViewWhereTheAudioServiceKeepsTheKeys) {
  ostrel_testing::Machine machine;
  // Makes the model answer as to a 32-bit process on 64-bit Windows, where a key opened without a
  // view flag would be the 32-bit one.
  model::SetWow64Process(true);
  const String endpoint = kRender + TEXT("\\") + kSpeakers;
  Set(HKEY_LOCAL_MACHINE, endpoint, TEXT("DeviceState"), REG_DWORD, Dword(1), KEY_WOW64_64KEY);
  // The same value in both views with different data, 1 and 4, so the number in the export tells
  // which view was read.
  Set(HKEY_LOCAL_MACHINE, endpoint, TEXT("DeviceState"), REG_DWORD, Dword(4), KEY_WOW64_32KEY);
  // An endpoint that exists in the 32-bit view alone must not show up at all.
  Set(HKEY_LOCAL_MACHINE, kRender + TEXT("\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"), TEXT("DeviceState"), REG_DWORD,
      Dword(1), KEY_WOW64_32KEY);
  Set(HKEY_CLASSES_ROOT, kApoClass + TEXT("\\InprocServer32"), TEXT(""), REG_SZ, TextBytes(TEXT("C:\\64\\apo.dll")),
      KEY_WOW64_64KEY);
  Set(HKEY_CLASSES_ROOT, kApoClass + TEXT("\\InprocServer32"), TEXT(""), REG_SZ, TextBytes(TEXT("C:\\32\\apo.dll")),
      KEY_WOW64_32KEY);
  const std::string text = Decoded(ExportAudioKeys());
  EXPECT_NE(text.find("\"DeviceState\"=dword:00000001"), std::string::npos) << text;
  EXPECT_EQ(text.find("dword:00000004"), std::string::npos) << text;
  EXPECT_EQ(text.find("{9F1D7B20"), std::string::npos) << text;
  // The backslashes are doubled twice, once for C++ and once for the file, where the path reads
  // C:\\64\\apo.dll.
  EXPECT_NE(text.find("C:\\\\64\\\\apo.dll"), std::string::npos) << text;
  EXPECT_EQ(text.find("C:\\\\32"), std::string::npos) << text;
  // Windows keeps the 32-bit view under a key of this name, which must not appear in a path
  // either.
  EXPECT_EQ(text.find("WOW6432Node"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrel_monitor
