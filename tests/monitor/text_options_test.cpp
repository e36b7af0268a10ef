// What the monitor shows of a user's text, and its command line.
#include <gtest/gtest.h>

#include "options.h"
#include "text.h"

namespace ostrel_monitor {
namespace {

TEST(MonitorTextTest, PrintableEscapesWhatATerminalWouldActOnAndCutsShort) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain C:\\path", "plain C:\\path"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},       // well-formed UTF-8 stays
      {"bad \xc3 \xff\xfe \xed\xa0\x80", "bad \\xc3 \\xff\\xfe \\xed\\xa0\\x80"},  // not UTF-8
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
  };
  for (const auto& test : cases) EXPECT_EQ(Printable(test.text), test.shown);
  EXPECT_EQ(Printable(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
  EXPECT_EQ(Printable(std::string(100, '\x01'), 10), "\\x01\\x01...");
  EXPECT_EQ(Printable("exactly", 7), "exactly");
}

TEST(MonitorTextTest, AnyBytesConvertAndWellFormedTextRoundTrips) {
  const std::string text = "Zelvar \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa7";
  EXPECT_EQ(Narrow(Widen(text)), text);
  EXPECT_EQ(Widen("\xf0\x9f\x8e\xa7").size(), 2u);  // a surrogate pair
  EXPECT_EQ(Widen("a\xff" "b"), (String{'a', 0xFFFD, 'b'}));
  EXPECT_EQ(Widen("\xe2\x82"), (String{0xFFFD, 0xFFFD}));  // cut short
  EXPECT_EQ(Narrow(String{'a', 0xD800, 'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(SameName(Widen("Software\\Zelvar"), Widen("SOFTWARE\\zelvar")));
  EXPECT_FALSE(SameName(Widen("Software\\Zelvar"), Widen("Software\\Zelvar2")));
}

bool Parse(std::vector<std::string> arguments, Options* options, std::string* problem) {
  return ParseOptions(arguments, options, problem);
}

TEST(MonitorOptionsTest, DurationsAreTimesOfTheScenarioForm) {
  Options options;
  std::string problem;
  ASSERT_TRUE(Parse({"--duration", "2.5", "--json", "--trace"}, &options, &problem)) << problem;
  EXPECT_EQ(options.duration_ms, 2500);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.trace);
  for (const char* duration : {"nan", "inf", "1e300", "-1", "0x10", " 1", "999999999", "", "1.2345"}) {
    Options bad;
    EXPECT_FALSE(Parse({"--duration", duration}, &bad, &problem)) << duration;
    EXPECT_NE(problem.find("--duration"), std::string::npos) << problem;
    EXPECT_EQ(bad.duration_ms, -1) << duration;
  }
}

TEST(MonitorOptionsTest, FaultsNameTheOption) {
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{"--machine"}, "--machine wants a value"},
      {{"--scenario"}, "--scenario wants a value"},
      {{"--endpoint", ""}, "--endpoint"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--\x1b[2J"}, "unknown option '--\\x1b[2J'"},
      {{"--export", "m.reg", "--duration", "1"}, "--export takes no other option"},
      {{"--export", "m.reg", "--machine", "x.reg"}, "--export takes no other option"},
      {{"--export", "m.reg", "--list"}, "--export takes no other option"},
      {{"--version", "--machine", "x.reg"}, "--version takes no other option but --json"},
      {{"--version", "--list"}, "--version takes no other option but --json"},
      {{"--list", "--duration", "1"}, "--list takes only --json, --machine and --scenario"},
      {{"--list", "--record", "r.scenario"}, "--list takes only"},
      {{"--collect", "bundle", "--json"}, "--collect makes its own --json --trace run"},
      {{"--collect", "bundle", "--record", "r.scenario"}, "--collect makes its own"},
      {{"--record", ""}, "--record wants a file name"},
      {{"--collect", ""}, "--collect wants a folder"},
      {{"--record"}, "--record wants a value"},
  };
  for (const auto& test : cases) {
    Options options;
    std::string problem;
    EXPECT_FALSE(Parse(test.arguments, &options, &problem)) << test.says;
    EXPECT_NE(problem.find(test.says), std::string::npos) << problem;
  }
  Options options;
  std::string problem;
  ASSERT_TRUE(Parse({"--export", "C:\\capture.reg"}, &options, &problem)) << problem;
  EXPECT_EQ(options.export_path, "C:\\capture.reg");
  ASSERT_TRUE(Parse({"--help"}, &options, &problem));
  EXPECT_TRUE(options.help);
  // Every option is in the help, with what it does.
  Options collect, list, record;
  ASSERT_TRUE(Parse({"--collect", "C:\\bundle", "--duration", "10", "--endpoint", "Software\\Zelvar Labs\\APO\\{x}"},
                    &collect, &problem))
      << problem;
  EXPECT_EQ(collect.collect, "C:\\bundle");
  ASSERT_TRUE(Parse({"--list", "--json", "--machine", "m.reg"}, &list, &problem)) << problem;
  EXPECT_TRUE(list.list);
  ASSERT_TRUE(Parse({"--record", "r.scenario", "--json", "--trace"}, &record, &problem)) << problem;
  EXPECT_EQ(record.record, "r.scenario");
  for (const char* option : {"--machine", "--scenario", "--endpoint", "--duration", "--json", "--trace", "--export",
                             "--list", "--version", "--record", "--collect"})
    EXPECT_NE(std::string(kHelp).find(std::string("  ") + option), std::string::npos) << option;
}

}  // namespace
}  // namespace ostrel_monitor
