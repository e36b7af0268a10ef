// The monitor's scenario parser and its check against a machine: every faulty line is refused
// with its line number, and only the documented forms of times, indexes and values pass.
#include <gtest/gtest.h>

#include "input.h"
#include "scenario.h"

namespace ostrel_monitor {
namespace {

std::vector<Event> Parsed(const std::string& text) {
  std::vector<Event> events;
  ScenarioError error;
  EXPECT_TRUE(ParseScenario(text, &events, &error)) << "line " << error.line << ": " << error.message;
  return events;
}

ScenarioError Refused(const std::string& text) {
  std::vector<Event> events;
  ScenarioError error;
  EXPECT_FALSE(ParseScenario(text, &events, &error)) << text;
  EXPECT_TRUE(events.empty());
  return error;
}

TEST(ScenarioTimeTest, OnlyFiniteDecimalSecondsWithinAWeek) {
  const struct {
    const char* text;
    int64_t milliseconds;
  } accepted[] = {{"0", 0}, {"0.0", 0}, {"2", 2000}, {"0.25", 250}, {"1.2", 1200}, {"007.125", 7125},
                  {"604800", 604800000}, {"604800.000", 604800000}};
  for (const auto& time : accepted) {
    int64_t milliseconds = -1;
    EXPECT_TRUE(ParseMilliseconds(time.text, &milliseconds)) << time.text;
    EXPECT_EQ(milliseconds, time.milliseconds) << time.text;
  }
  for (const char* text : {"", "nan", "NaN", "inf", "-inf", "infinity", "1e300", "1e3", "-1", "+1", "-0",
                           "0x10", " 1", "1 ", "1.", ".5", "1.2345", "1,5", "604800.001", "604801",
                           "99999999", "18446744073709551617", "1.2.3"}) {
    int64_t milliseconds = 77;
    EXPECT_FALSE(ParseMilliseconds(text, &milliseconds)) << "'" << text << "'";
    EXPECT_EQ(milliseconds, 77) << "a refused time wrote its result: '" << text << "'";
  }
}

TEST(ScenarioTimeTest, ANonNumberCannotSlipPastTheOrderCheck) {
  // Before, "nan" parsed and compared false with everything, so a later, earlier time passed.
  EXPECT_EQ(Refused("2 headset plug 0\nnan headset unplug 0\n1 headset plug 0\n").line, 2);
  EXPECT_EQ(Refused("2 headset plug 0\n1 headset unplug 0\n").line, 2);
  EXPECT_EQ(Parsed("1 headset plug 0\n1 headset unplug 0\n1.001 end\n").size(), 3u);
}

TEST(ScenarioWordsTest, AHashOutsideQuotesStartsAComment) {
  std::vector<Event> events = Parsed(
      "# a whole line\n"
      "1.2 headset plug 0                  # the APO component reports a headset\n"
      "1.3 headset unplug 0#right after the word\n"
      "2 set \"HKLM\\SOFTWARE\\A#B\" \"n#1\" \"text # not a comment\" # but this is\n");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].line, 2);
  EXPECT_EQ(events[0].index, 0u);
  EXPECT_FALSE(events[1].plugged);
  EXPECT_EQ(events[2].key, Widen("SOFTWARE\\A#B"));
  EXPECT_EQ(events[2].name, Widen("n#1"));
  EXPECT_EQ(events[2].text, Widen("text # not a comment"));
}

TEST(ScenarioWordsTest, QuotesAndControlCharactersAreChecked) {
  for (const char* line : {"1 file \"C:\\x.xml", "1 file \"C:\\x.xml\"\"y\"", "1 file C:\\x\"y\".xml",
                           "1 headset plug\v0", "1 file \"C:\\a\x01.xml\"", "\x7f" "ELF\x02\x01"}) {
    ScenarioError error = Refused(std::string(line) + "\n");
    EXPECT_EQ(error.line, 1) << line;
    for (char c : error.message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << error.message;
  }
  std::vector<Event> events = Parsed("1 set \"HKLM\\SOFTWARE\\A\" \"say \\\"hi\\\"\" \"C:\\\\dir\\\\\"\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, Widen("say \"hi\""));
  EXPECT_EQ(events[0].text, Widen("C:\\dir\\"));
}

TEST(ScenarioHeadsetTest, TheIndexIsRequiredAndOnlyDigits) {
  for (const char* index : {"", "abc", "-5", "+1", "1.0", "0x1", "99999999999", "4294967296", "1000000"}) {
    ScenarioError error = Refused(std::string("1 headset plug ") + index + "\n");
    EXPECT_EQ(error.line, 1) << index;
    EXPECT_NE(error.message.find("index"), std::string::npos) << error.message;
  }
  std::vector<Event> events = Parsed("1 headset plug 0\n2 headset unplug 12\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].plugged);
  EXPECT_EQ(events[1].index, 12u);
}

TEST(ScenarioSetTest, DwordsAreOneToEightHexDigitsAndNothingElse) {
  const std::string key = "1 set \"HKLM\\SOFTWARE\\Zelvar Labs\\APO\" \"Mode\" ";
  const struct {
    const char* value;
    DWORD number;
  } accepted[] = {{"dword:0", 0}, {"dword:1F", 0x1F}, {"dword:00000001", 1}, {"dword:ffffffff", 0xFFFFFFFF}};
  for (const auto& value : accepted) {
    std::vector<Event> events = Parsed(key + value.value + "\n");
    ASSERT_EQ(events.size(), 1u) << value.value;
    EXPECT_TRUE(events[0].is_dword);
    EXPECT_EQ(events[0].dword, value.number) << value.value;
  }
  for (const char* value : {"dword:", "dword:-1", "dword:+f", "dword:\v+f", "dword:\f+f", "dword:0x1", "dword:g",
                            "dword:123456789", "dword:1 2", "enabled", "1"}) {
    EXPECT_EQ(Refused(key + value + "\n").line, 1) << value;
  }
  // A quoted "dword:..." is a text, as it says.
  std::vector<Event> events = Parsed(key + "\"dword: +f\"\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].is_dword);
  EXPECT_EQ(events[0].text, Widen("dword: +f"));
}

TEST(ScenarioSetTest, KeysAreFullPathsUnderHklmWithinWindowsLimits) {
  const std::string name = " \"n\" dword:1\n";
  for (const std::string& key : std::vector<std::string>{"HKLM\\SOFTWARE\\...\\{GUID}\\Properties", "HKLM\\SOFTWARE\\{GUID}\\Properties",
                          "HKLM\\SOFTWARE\\..", "HKLM\\SOFTWARE\\\\\\\\Zelvar", "HKLM\\SOFTWARE\\", "HKLM\\",
                          "HKCU\\Software\\Zelvar", "SOFTWARE\\Zelvar", "<HKLM\\key>",
                          "HKLM\\SOFTWARE\\" + std::string(256, 'k')}) {
    EXPECT_EQ(Refused("1 set \"" + key + "\"" + name).line, 1) << key;
  }
  std::string deepest = "HKLM";
  for (int level = 0; level < 512; ++level) deepest += "\\k";
  std::vector<Event> events = Parsed("1 set \"" + deepest + "\"" + name + "1 set \"hkey_local_machine\\SOFTWARE\\" +
                                     std::string(255, 'k') + "\\{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\"" + name);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Refused("1 set \"" + deepest + "\\k\"" + name).line, 1);
  EXPECT_EQ(events[1].key.substr(0, 9), Widen("SOFTWARE\\"));
  // The key, the value name and a text are quoted, as README shows them.
  for (const char* line : {"1 set HKLM\\SOFTWARE\\A \"n\" \"v\"", "1 set \"HKLM\\SOFTWARE\\A\" n \"v\"",
                           "1 set \"HKLM\\SOFTWARE\\A\" \"n\" v", "1 set \"HKLM\\SOFTWARE\\A\" \"n\"",
                           "1 file C:\\x.xml"}) {
    EXPECT_EQ(Refused(std::string(line) + "\n").line, 1) << line;
  }
  EXPECT_EQ(Refused("1 set \"HKLM\\SOFTWARE\\A\" \"" + std::string(16384, 'n') + "\" dword:1\n").line, 1);
  EXPECT_EQ(Parsed("1 set \"HKLM\\SOFTWARE\\A\" \"" + std::string(16383, 'n') + "\" dword:1\n").size(), 1u);
}

TEST(ScenarioFileTest, AScenarioHasEventsAndNothingAfterItsEnd) {
  EXPECT_EQ(Refused("").message, "empty file");
  ScenarioError comments = Refused("# nothing\n\n   \n");
  EXPECT_EQ(comments.line, 1);
  EXPECT_NE(comments.message.find("no events"), std::string::npos);
  ScenarioError after = Refused("1 end\n# fine\n2 headset plug 0\n");
  EXPECT_EQ(after.line, 3);
  EXPECT_EQ(Parsed("1 end\n# a comment after the end is fine\n\n").size(), 1u);
  EXPECT_EQ(Refused("1 headset plug 0\r\n2 wobble\r\n").line, 2);
}

TEST(ScenarioMessageTest, WhatIsQuotedIsReadableAndShort) {
  ScenarioError error = Refused("1 headset plug " + std::string(5000, '7') + "\n");
  EXPECT_LT(error.message.size(), 200u) << error.message;
  error = Refused("1 set \"HKLM\\SOFTWARE\\A\" \"n\" \xff\xfe" + std::string(3000, 'x') + "\n");
  EXPECT_LT(error.message.size(), 200u) << error.message;
  EXPECT_NE(error.message.find("\\xff\\xfe"), std::string::npos) << error.message;
  // A quote inside an unquoted word, after a long run of it.
  error = Refused("1 file \xff" + std::string(3000, 'x') + "\"\n");
  EXPECT_LT(error.message.size(), 200u) << error.message.substr(0, 200);
  EXPECT_NE(error.message.find("\\xff"), std::string::npos) << error.message.substr(0, 200);
}

// ---- The check against the machine ----

const std::vector<MachineEndpoint> kMachine = {
    {Widen("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"), eRender},
    {Widen("{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"), eRender},
    {Widen("{1B2C3D4E-0000-4000-8000-00000000000C}"), eCapture},
};

// The line of the first fault, or 0 when the scenario fits the machine.
int FirstFault(const std::string& text, std::vector<Event>* checked = nullptr) {
  std::vector<Event> events = Parsed(text);
  ScenarioError error;
  const bool fits = CheckScenario(&events, kMachine, &error);
  if (checked) *checked = events;
  return fits ? 0 : error.line;
}

TEST(ScenarioCheckTest, EventsNameWhatTheMachineHasAtThatPoint) {
  const struct {
    const char* scenario;
    int fault;
  } cases[] = {
      {"1 headset plug 1\n", 0},
      {"1 headset plug 2\n", 1},
      {"1 headset plug 7\n", 1},
      // The APO component has the render endpoints present once time 0 has run.
      {"0 add {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n1 headset plug 2\n", 0},
      {"0 add {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94} capture\n1 headset plug 2\n", 2},
      {"0 remove {9f1d7b20-3c45-4a8e-b6d2-7e0a5c9b1d62}\n1 headset plug 1\n", 2},
      {"1 add {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n2 headset plug 2\n", 2},
      {"0 headset plug 1\n", 0},
      {"0 headset plug 2\n1 end\n", 1},
      {"0 headset plug 2\n", 1},
      {"1 remove {0A1B2C3D-0000-4000-8000-000000000001}\n", 1},
      {"1 remove {9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\n2 state {9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62} active\n", 2},
      {"1 remove {9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\n2 add {9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\n"
       "3 state {9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62} active\n",
       0},
      {"1 default {1B2C3D4E-0000-4000-8000-00000000000C} render\n", 1},
      {"1 default {1B2C3D4E-0000-4000-8000-00000000000C} capture communications\n", 0},
      {"1 default {5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41} capture\n", 1},
      {"1 default none capture\n", 0},
      {"1 add {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n2 default {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n", 0},
      {"1 default {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n2 add {C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\n", 1},
  };
  for (const auto& test : cases) EXPECT_EQ(FirstFault(test.scenario), test.fault) << test.scenario;
}

TEST(ScenarioCheckTest, TheCheckFindsEachEndpointsFlow) {
  std::vector<Event> events;
  ASSERT_EQ(FirstFault("1 state {1b2c3d4e-0000-4000-8000-00000000000c} disabled\n"
                       "2 remove {5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\n",
                       &events),
            0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].flow, eCapture);
  EXPECT_EQ(events[1].flow, eRender);
  ScenarioError error;
  std::vector<Event> beyond = Parsed("1 headset plug 2\n");
  ASSERT_FALSE(CheckScenario(&beyond, kMachine, &error));
  EXPECT_EQ(error.message, "there is no APO endpoint 2: the APO component has 2 (0 to 1)");
}

}  // namespace
}  // namespace ostrel_monitor
