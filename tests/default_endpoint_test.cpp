// IsDefaultEndpoint: whether an endpoint GUID in braces names the default render endpoint of the
// console role, asked afresh at every call.
#include <memory>
#include <thread>

#include "tests/support.h"

namespace ostrel_tests {
namespace {

const String kConsole = TEXT("{A1A1A1A1-0000-0000-0000-00000000000A}");
const String kMultimedia = TEXT("{B2B2B2B2-0000-0000-0000-00000000000B}");
const String kCommunications = TEXT("{C3C3C3C3-0000-0000-0000-00000000000C}");
const String kCapture = TEXT("{D4D4D4D4-0000-0000-0000-00000000000D}");
const String kConsoleLower = TEXT("{a1a1a1a1-0000-0000-0000-00000000000a}");

class DefaultEndpointTest : public ::testing::Test {
 protected:
  // A machine whose render roles each have another default, and a capture default besides.
  void SetUpRoles() {
    console_id = machine.AddRenderEndpoint(kConsole);
    String multimedia = machine.AddRenderEndpoint(kMultimedia);
    String communications = machine.AddRenderEndpoint(kCommunications);
    String capture = machine.AddCaptureEndpoint(kCapture);
    machine.SetDefaultEndpoint(eRender, eConsole, console_id);
    machine.SetDefaultEndpoint(eRender, eMultimedia, multimedia);
    machine.SetDefaultEndpoint(eRender, eCommunications, communications);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) machine.SetDefaultEndpoint(eCapture, role, capture);
    ASSERT_TRUE(machine.WaitForNotifications());
  }

  Machine machine;
  ComScope com;
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  Ostrel::AudioNotify service{callback, ApoPath(kConsole), false, false};
  String console_id;
};

struct Query {
  const char* what;
  String text;
  int expected;
};

TEST_F(DefaultEndpointTest, OnlyTheGuidOfTheConsoleDefaultAnswersOne) {
  SetUpRoles();
  const Query queries[] = {
      {"GUID as the registry spells it", kConsole, 1},
      {"GUID in lower case", kConsoleLower, 1},
      {"GUID in mixed case", TEXT("{A1a1A1a1-0000-0000-0000-00000000000a}"), 1},
      {"the full device id", console_id, 0},
      {"the GUID without braces", TEXT("A1A1A1A1-0000-0000-0000-00000000000A"), 0},
      {"the GUID without its closing brace", TEXT("{A1A1A1A1-0000-0000-0000-00000000000A"), 0},
      {"the GUID with a trailing space", kConsole + TEXT(" "), 0},
      {"the GUID after other text", TEXT("x") + kConsole, 0},
      {"default of the multimedia role only", kMultimedia, 0},
      {"default of the communications role only", kCommunications, 0},
      {"capture default", kCapture, 0},
      {"empty text", String(), 0},
  };
  for (const Query& q : queries) EXPECT_EQ(q.expected, service.IsDefaultEndpoint(q.text)) << q.what;
}

TEST_F(DefaultEndpointTest, FollowsTheConsoleDefaultAsItChanges) {
  SetUpRoles();
  EXPECT_EQ(1, service.IsDefaultEndpoint(kConsole));
  machine.SetDefaultEndpoint(eRender, eConsole, machine.AddRenderEndpoint(kMultimedia));
  EXPECT_EQ(0, service.IsDefaultEndpoint(kConsole));
  EXPECT_EQ(1, service.IsDefaultEndpoint(kMultimedia));
  machine.SetDefaultEndpoint(eRender, eConsole, String());
  EXPECT_EQ(0, service.IsDefaultEndpoint(kMultimedia)) << "no console default left";
  ASSERT_TRUE(machine.WaitForNotifications());
}

TEST_F(DefaultEndpointTest, NoRenderEndpointAnswersZero) {
  String capture = machine.AddCaptureEndpoint(kCapture);
  machine.SetDefaultEndpoint(eCapture, eConsole, capture);
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(0, service.IsDefaultEndpoint(kCapture));
  EXPECT_EQ(0, service.IsDefaultEndpoint(kConsole));
  EXPECT_EQ(0, service.IsDefaultEndpoint(String()));
}

TEST_F(DefaultEndpointTest, WorksAfterShutdownAndAfterDispose) {
  SetUpRoles();
  service.ShutdownNotifications();
  EXPECT_EQ(1, service.IsDefaultEndpoint(kConsoleLower));
  service.Dispose();
  EXPECT_EQ(1, service.IsDefaultEndpoint(kConsoleLower));
  EXPECT_EQ(0, service.IsDefaultEndpoint(kMultimedia));
}

TEST_F(DefaultEndpointTest, WithoutComOnTheThreadAnswersZero) {
  SetUpRoles();
  int answer = -1;
  std::thread([&] { answer = service.IsDefaultEndpoint(kConsole); }).join();
  EXPECT_EQ(0, answer);
  EXPECT_EQ(1, service.IsDefaultEndpoint(kConsole));
}

TEST_F(DefaultEndpointTest, BadTextFromTheHostAnswersZero) {
  SetUpRoles();
  const String prefix = TEXT("{0.0.0.00000000}.");
  const String bad[] = {TEXT("no brace or dot"),
                        TEXT("{"),
                        TEXT("}"),
                        TEXT("."),
                        TEXT("{}"),
                        prefix,
                        String(65536, TEXT('A')),
                        String(65536, TEXT('{')),
                        String(65536, TEXT('.')),
                        kConsole + String(65536, TEXT('0')),
                        prefix + kConsole + String(65536 - kConsole.size(), TEXT('}'))};
  for (const String& text : bad) EXPECT_EQ(0, service.IsDefaultEndpoint(text)) << text.size() << " characters";
  EXPECT_EQ(1, service.IsDefaultEndpoint(kConsole));
}

TEST_F(DefaultEndpointTest, EverythingIsReleasedOnEveryAnswer) {
  SetUpRoles();
  service.ShutdownNotifications();  // the fixture's service: its watcher holds a key and events
  const auto before = machine.Held();
  {
    // A service of its own, stopped before the count is compared: its watcher holds events.
    Ostrel::AudioNotify own(callback, ApoPath(kConsole), false, false);
    own.ShutdownNotifications();
    EXPECT_EQ(1, own.IsDefaultEndpoint(kConsole));
    EXPECT_EQ(0, own.IsDefaultEndpoint(kMultimedia));
    EXPECT_EQ(0, own.IsDefaultEndpoint(String(65536, TEXT('{'))));
    machine.SetDefaultEndpoint(eRender, eConsole, String());
    EXPECT_EQ(0, own.IsDefaultEndpoint(kConsole));
  }
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(before, machine.Held());
}

TEST_F(DefaultEndpointTest, AnInactiveDefaultIsNoDefault) {
  SetUpRoles();
  machine.SetEndpointState(console_id, DEVICE_STATE_UNPLUGGED);
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(0, service.IsDefaultEndpoint(kConsole));
  machine.RemoveEndpoint(console_id);
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(0, service.IsDefaultEndpoint(kConsole));
}

}  // namespace
}  // namespace ostrel_tests
