// Texts between the host and the C++ classes. A text the library returns that is longer than
// the classes' first buffer comes back whole, and a text with a null character inside, which the
// C interface would see cut short there, gets each operation's neutral answer.
//
// Device ids and GUID texts from the host that name nothing (empty, without "{" or ".", 64K
// characters long, full of separators) get each endpoint query's neutral answer, and no query
// opens a key outside the render endpoint list on the way there. Which keys were opened is
// something only the model can tell, so those tests run on the model alone.
#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support.h"

#ifndef _WIN32
#include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

// ---- Texts that come back long, and texts with a null inside ----

// An endpoint key of `chars` characters: a GUID in braces, then letters.
String LongEndpointKey(size_t chars) {
  String key = TEXT("{E1E1E1E1-0000-0000-0000-00000000000E}");
  for (size_t i = key.size(); i < chars; ++i) key += static_cast<Ostrel::Char>(TEXT('a') + i % 26);
  return key.substr(0, chars);
}

// The first buffer holds an endpoint GUID and its null (38 + 1 characters); a key of another
// form comes back through a second call with the size the library asks for. Registry key names
// end at 255 characters.
TEST(ReturnedTextTest, AnEndpointKeyOfAnyLengthComesBackWhole) {
  Machine machine;
  const size_t lengths[] = {38, 39, 40, 200, 255};
  for (size_t chars : lengths) CreateKey(Properties(LongEndpointKey(chars)));
  Ostrel::AudioSupport support;
  for (size_t chars : lengths) {
    const String key = LongEndpointKey(chars);
    ASSERT_EQ(chars, key.size());
    EXPECT_EQ(Narrow(key), Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(key)))) << chars << " characters";
  }
}

const String kCut = TEXT("{F1F1F1F1-0000-0000-0000-00000000000F}");

// Each operation has a definite answer for the text cut at its null, so the neutral answer shows
// that the text was refused, not cut.
class NullInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_id = machine.AddRenderEndpoint(kCut);
    SetCodecVendor(kCut, TEXT("VEN_14F1"));
    SetDword(FxProperties(kCut), kHeadphoneMode, 1);
    machine.SetDefaultEndpoint(eRender, eConsole, device_id);
    ASSERT_TRUE(machine.WaitForNotifications());
  }

  Machine machine;
  ComScope com;
  String device_id;
};

struct Refusal {
  const char* what;
  // The answer to a text, as text for the message; each asks a new helper or service, so that
  // no cached answer carries over.
  std::function<std::string(const String&)> ask;
  String text;  // what is cut, or what the null follows
  std::string neutral;
};

TEST_F(NullInsideTest, EachOperationRefusesTheTextWithItsNeutralAnswer) {
  const String path = ApoPath(kCut);
  auto support = [](auto ask) {
    return [ask](const String& text) {
      Ostrel::AudioSupport helper;
      return ask(helper, text);
    };
  };
  auto service = [&](auto ask) {
    return [ask, path](const String& text) {
      Ostrel::AudioNotify notify(std::make_shared<RecordingCallback>(), path, false, false);
      return ask(notify, text);
    };
  };
  const Refusal refusals[] = {
      {"AudioSupport::IsVendorID, the vendor id",
       support([&](Ostrel::AudioSupport& s, const String& t) { return std::to_string(s.IsVendorID(path, t)); }),
       TEXT("VEN_14F1"), "0"},
      {"AudioSupport::IsVendorID, the path",
       support([](Ostrel::AudioSupport& s, const String& t) { return std::to_string(s.IsVendorID(t, TEXT("VEN_14F1"))); }),
       path, "0"},
      {"AudioSupport::GetEndpointGuidFromAPOEndpoint",
       support([](Ostrel::AudioSupport& s, const String& t) { return Narrow(s.GetEndpointGuidFromAPOEndpoint(t)); }),
       path, ""},
      {"AudioSupport::GetEndpointFormFactor",
       support([](Ostrel::AudioSupport& s, const String& t) { return std::to_string(s.GetEndpointFormFactor(t)); }),
       device_id, "3"},
      {"AudioNotify::GetEndpointFormFactor",
       service([](Ostrel::AudioNotify& n, const String& t) { return std::to_string(n.GetEndpointFormFactor(t)); }),
       path, "3"},
      {"AudioNotify::IsDefaultEndpoint",
       service([](Ostrel::AudioNotify& n, const String& t) { return std::to_string(n.IsDefaultEndpoint(t)); }),
       kCut, "0"},
  };
  for (const Refusal& refusal : refusals) {
    ASSERT_NE(refusal.neutral, refusal.ask(refusal.text)) << refusal.what << ": the whole text decides nothing";
    for (const String& bad : {refusal.text + Ostrel::Char() + TEXT("x"), refusal.text + Ostrel::Char()})
      EXPECT_EQ(refusal.neutral, refusal.ask(bad)) << refusal.what << ", " << bad.size() << " characters";
  }
}

// A service on such a path does nothing: it starts nothing in the library, whose first act is to
// trace its path, and keeps the path as it was given.
TEST_F(NullInsideTest, AServiceOnAPathWithANullInsideStartsNothing) {
  TraceRecorder trace;
  const String path = ApoPath(kCut) + Ostrel::Char() + TEXT("x");
  {
    Ostrel::AudioNotify refused(std::make_shared<RecordingCallback>(), path, false, false);
    EXPECT_EQ(path, refused.RegistryPath());
    EXPECT_EQ(kFF_NumFormFactors, refused.GetEndpointFormFactor(ApoPath(kCut)));
  }
  EXPECT_EQ(0u, trace.CountStartingWith(TEXT("AudioNotify, reg path is ")));
  Ostrel::AudioNotify(std::make_shared<RecordingCallback>(), ApoPath(kCut), false, false);
  EXPECT_TRUE(trace.Contains(TEXT("AudioNotify, reg path is ") + ApoPath(kCut))) << "the trace shows a service";
}

#ifndef _WIN32

// ---- Texts that name nothing ----

using model::OpenedKey;

// The service's own endpoint: no driver flags, and a "VEN_14F1" codec whose state decides
// nothing, so that its query goes all the way to the codec state and still answers 3.
const String kOwn = TEXT("{A1A1A1A1-0000-0000-0000-000000000001}");
// The default endpoint of every render role. It reports a headset and its driver says internal
// speakers: a bad text that reached it would get an answer other than the neutral one.
const String kOther = TEXT("{B2B2B2B2-0000-0000-0000-000000000002}");
const String kCapture = TEXT("{D4D4D4D4-0000-0000-0000-00000000000D}");

// The keys as the model names the keys it saw opened.
const String kOpenedRenderList = TEXT("HKLM\\") + kRenderList;
const String kOpenedCaptureList = TEXT("HKLM\\") + kCaptureList;
const String kOpenedApoRoot = TEXT("HKLM\\") + kApoRoot;
const String kOpenedIdtState = TEXT("HKLM\\") + kIdtState;

// Registry names ignore case, and the library spells the list both "Software\..." and
// "SOFTWARE\...".
String Upper(String text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<Ostrel::Char>(c - 'a' + 'A');
  return text;
}
bool SameKey(const String& path, const String& key) { return Upper(path) == Upper(key); }
bool AtOrUnder(const String& path, const String& key) {
  return path.size() >= key.size() && Upper(path.substr(0, key.size())) == Upper(key) &&
         (path.size() == key.size() || path[key.size()] == TEXT('\\'));
}

// Where a query may open keys besides the render endpoint list, which every query may read.
struct Allowance {
  // The audio service's enumerator resolves a capture-shaped id through the capture list. On
  // the model its objects run on the calling thread, so their reads show up there; the library
  // itself names no capture key. Only the query that hands the host's id to GetDevice gets this.
  bool capture_list = false;
  // The codec's headphone state: the APO root key and the IDT state key, which the service's
  // form-factor query reads by design after the vendor tests, whatever the text was.
  bool codec_state = false;
};

// The opened keys that lie outside what `allowed` lets a query open, for the failure message.
std::vector<std::string> StrayKeys(const std::vector<OpenedKey>& opened, Allowance allowed) {
  std::vector<std::string> stray;
  for (const OpenedKey& key : opened) {
    const String& path = key.path;
    if (AtOrUnder(path, kOpenedRenderList)) continue;
    if (allowed.capture_list && AtOrUnder(path, kOpenedCaptureList)) continue;
    if (allowed.codec_state && (SameKey(path, kOpenedApoRoot) || SameKey(path, kOpenedIdtState))) continue;
    stray.push_back(Narrow(path.substr(0, 300)));
  }
  return stray;
}

// The audio service's notification thread and the watchers open keys of their own: a query's
// keys are those opened on the thread it ran on.
std::vector<OpenedKey> OpenedOn(DWORD thread) {
  std::vector<OpenedKey> mine;
  for (OpenedKey& key : model::OpenedKeys())
    if (key.thread_id == thread) mine.push_back(std::move(key));
  return mine;
}

bool Opened(const std::vector<OpenedKey>& opened, const String& key) {
  return std::any_of(opened.begin(), opened.end(), [&](const OpenedKey& k) { return SameKey(k.path, key); });
}

struct BadText {
  const char* what;
  String text;
};

std::vector<BadText> BadTexts() {
  const String render_id = TEXT("{0.0.0.00000000}.");
  return {
      {"empty", String()},
      {"neither brace nor dot", TEXT("no brace or dot")},
      {"dots but no brace", TEXT("no.brace.but.dots")},
      {"a brace but no dot", TEXT("{no dot")},
      {"a brace alone", TEXT("{")},
      {"a dot alone", TEXT(".")},
      {"a closing brace alone", TEXT("}")},
      {"a dot, then a brace", TEXT(".{")},
      {"a closing brace, a dot, a brace", TEXT("}.{")},
      {"the id's prefix alone", render_id},
      {"a GUID, then a dot", kOther + TEXT(".")},
      {"a dot inside the GUID", render_id + TEXT("{B2B2B2B2-0000.0000-0000-000000000002}")},
      {"a brace inside the GUID", render_id + TEXT("{B2B2B2B2-0000{0000-0000-000000000002}")},
      {"a render id of no endpoint", render_id + TEXT("{E5E5E5E5-0000-0000-0000-00000000000E}")},
      {"a capture id of no endpoint", TEXT("{0.0.1.00000000}.{D4D4D4D4-0000-0000-0000-00000000000E}")},
      {"an APO settings path with a trailing separator", ApoPath(kOther) + TEXT("\\")},
      {"separators climbing out", TEXT("x\\..\\..\\Zelvar Labs")},
      {"separators climbing out after a brace", TEXT("x\\{..\\..\\..\\..\\..\\..\\Zelvar Labs\\APO")},
      {"separators climbing out after an id", render_id + TEXT("{..\\..\\..\\..\\..\\..\\IDT\\State")},
      {"the codec state's own path", TEXT("Software\\IDT\\State")},
      {"64K letters", String(65536, TEXT('A'))},
      {"64K braces", String(65536, TEXT('{'))},
      {"64K dots", String(65536, TEXT('.'))},
      {"64K separators", String(65536, TEXT('\\'))},
      {"the id's prefix and 64K letters", render_id + String(65536, TEXT('A'))},
      {"a GUID of 64K digits", render_id + TEXT("{") + String(65536, TEXT('F')) + TEXT("}")},
  };
}

class HostTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.AddRenderEndpoint(kOwn);
    SetCodecVendor(kOwn, TEXT("VEN_14F1"));
    SetDword(kApoRoot, kSpeakerValue, 1);  // the APO root's value decides only when it is 2
    other_id = machine.AddRenderEndpoint(kOther);
    machine.SetEndpointProperty(other_id, kFormFactorKey, 5);
    SetDword(FxProperties(kOther), kInternalMode, 1);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) machine.SetDefaultEndpoint(eRender, role, other_id);
    machine.AddCaptureEndpoint(kCapture);
    AddDecoys();
    ASSERT_TRUE(machine.WaitForNotifications());
    // Its watcher keeps running, on its own thread; it has made its first reading once this is
    // traced, and opens nothing more while nothing changes.
    service = std::make_unique<Ostrel::AudioNotify>(callback, ApoPath(kOwn), false, false);
    ASSERT_TRUE(trace.WaitFor(TEXT("Read speaker type: 3")));
  }

  // Keys outside the list where a text would lead a query that let it out: a driver key named by
  // the whole text, by its part after the last "." or by its part from the last "{", each with a
  // flag that decides. The record keeps only opens that succeed, so a stray read shows only
  // where there is a key to open.
  static void AddDecoys() {
    for (const BadText& bad : BadTexts()) {
      const String& text = bad.text;
      const auto dot = text.rfind(TEXT('.'));
      const auto brace = text.rfind(TEXT('{'));
      for (const String& part : {text, dot == String::npos ? text : text.substr(dot + 1),
                                 brace == String::npos ? String() : text.substr(brace)}) {
        // In the process's own view. Texts that are no key path (empty names, names over 255
        // characters) make no decoy.
        ostrel_testing::SetDwordInView(HKEY_LOCAL_MACHINE, part + TEXT("\\FxProperties"), kInternalMode, 1, 0);
      }
    }
  }

  Machine machine;
  ComScope com;
  TraceRecorder trace;
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
  std::unique_ptr<Ostrel::AudioNotify> service;
  Ostrel::AudioSupport support;
  String other_id;
  const DWORD self = GetCurrentThreadId();
};

struct Query {
  const char* name;
  std::function<std::string(const String&)> ask;  // the answer, as text for the message
  std::string neutral;
  Allowance allowed;
  String always_opens;  // a key that the query opens whatever the text, to show the record sees it
};

TEST_F(HostTextTest, EachQueryAnswersItsNeutralValueAndOpensOnlyTheEndpointList) {
  const Query queries[] = {
      {"AudioSupport::GetEndpointFormFactor",
       [&](const String& text) { return std::to_string(support.GetEndpointFormFactor(text)); }, "3",
       {/*capture_list=*/true, /*codec_state=*/false}, String()},
      {"AudioSupport::GetEndpointGuidFromAPOEndpoint",
       [&](const String& text) { return Narrow(support.GetEndpointGuidFromAPOEndpoint(text)); }, "",
       {}, kOpenedRenderList},
      {"AudioNotify::IsDefaultEndpoint",
       [&](const String& text) { return std::to_string(service->IsDefaultEndpoint(text)); }, "0",
       {}, kOpenedRenderList},
      {"AudioNotify::GetEndpointFormFactor",
       [&](const String& text) { return std::to_string(service->GetEndpointFormFactor(text)); }, "3",
       {/*capture_list=*/false, /*codec_state=*/true}, kOpenedApoRoot},
  };
  for (const BadText& bad : BadTexts()) {
    for (const Query& query : queries) {
      model::ClearOpenedKeys();
      EXPECT_EQ(query.neutral, query.ask(bad.text)) << query.name << ", " << bad.what;
      const std::vector<OpenedKey> opened = OpenedOn(self);
      EXPECT_EQ(std::vector<std::string>(), StrayKeys(opened, query.allowed)) << query.name << ", " << bad.what;
      if (!query.always_opens.empty()) {
        EXPECT_TRUE(Opened(opened, query.always_opens)) << query.name << ", " << bad.what;
      }
    }
  }
  // The same machine answers the good texts otherwise.
  EXPECT_EQ(kFF_Headphones, support.GetEndpointFormFactor(other_id));
  EXPECT_EQ(Narrow(kOther), Narrow(support.GetEndpointGuidFromAPOEndpoint(ApoPath(kOther))));
  EXPECT_EQ(1, service->IsDefaultEndpoint(kOther));
  SetDword(kApoRoot, kSpeakerValue, 2);
  EXPECT_EQ(kFF_Headphones, service->GetEndpointFormFactor(ApoPath(kOwn)));
}

TEST_F(HostTextTest, AServiceOnABadPathOpensOnlyTheEndpointListBesidesThatPath) {
  for (const BadText& bad : BadTexts()) {
    model::ClearOpenedKeys();
    Ostrel::AudioNotify bad_service(callback, bad.text, false, false);
    bad_service.ShutdownNotifications();  // the watcher has ended: all it opened is recorded
    // Every thread counts here: the watcher opens on its own, and nothing else runs meanwhile.
    std::vector<OpenedKey> opened = model::OpenedKeys();
    // The watcher opens the host's path itself as the endpoint's APO settings key: it is the
    // host's choice of key, wherever it points (the empty text opens HKEY_LOCAL_MACHINE itself),
    // so that one open is not the library reading elsewhere. What it derives from the path, the
    // driver key, must stay in the list.
    const String own_key = bad.text.empty() ? String(TEXT("HKLM")) : TEXT("HKLM\\") + bad.text;
    auto own_open = std::find_if(opened.begin(), opened.end(), [&](const OpenedKey& key) {
      return key.thread_id != self && (SameKey(key.path, own_key) || SameKey(key.path + TEXT("\\"), own_key));
    });
    if (own_open != opened.end()) opened.erase(own_open);
    EXPECT_EQ(std::vector<std::string>(), StrayKeys(opened, {})) << bad.what;

    // Its own form-factor query reads the driver key it derives from the path.
    model::ClearOpenedKeys();
    EXPECT_EQ(kFF_NumFormFactors, bad_service.GetEndpointFormFactor(bad.text)) << bad.what;
    EXPECT_EQ(std::vector<std::string>(), StrayKeys(OpenedOn(self), {/*capture_list=*/false, /*codec_state=*/true}))
        << bad.what;
  }
}

// ---- The record itself ----

class OpenedKeysTest : public ::testing::Test {
 protected:
  OpenedKeysTest() { model::Reset(); }
  ~OpenedKeysTest() override { model::Reset(); }
};

TEST_F(OpenedKeysTest, KeepsEachOpenAsSpeltWithItsThread) {
  CreateKey(TEXT("Software\\Vendor\\Sub"));
  ASSERT_EQ(1u, model::OpenedKeys().size()) << "a create is an open too";
  model::ClearOpenedKeys();

  HKEY vendor = nullptr, sub = nullptr, itself = nullptr, missing = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\vendor"), 0, KEY_READ, &vendor));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(vendor, TEXT("SUB\\"), 0, KEY_READ, &sub));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(sub, nullptr, 0, KEY_READ, &itself));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(vendor, TEXT("Missing"), 0, KEY_READ, &missing));
  DWORD other_thread = 0;
  std::thread([&] {
    HKEY made = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, TEXT("CLSID\\Made"), 0, nullptr, 0, KEY_READ, nullptr, &made,
                        nullptr) == ERROR_SUCCESS)
      RegCloseKey(made);
    other_thread = GetCurrentThreadId();
  }).join();
  for (HKEY key : {vendor, sub, itself}) RegCloseKey(key);

  const DWORD self = GetCurrentThreadId();
  std::vector<std::pair<std::string, DWORD>> seen;
  for (const OpenedKey& key : model::OpenedKeys()) seen.emplace_back(Narrow(key.path), key.thread_id);
  const std::vector<std::pair<std::string, DWORD>> expected = {
      {"HKLM\\SOFTWARE\\vendor", self},
      {"HKLM\\SOFTWARE\\vendor\\SUB", self},
      {"HKLM\\SOFTWARE\\vendor\\SUB", self},
      {"HKCR\\CLSID\\Made", other_thread},
  };
  EXPECT_EQ(expected, seen);

  model::ClearOpenedKeys();
  EXPECT_TRUE(model::OpenedKeys().empty());
  CreateKey(TEXT("Software\\Vendor"));
  model::Reset();
  EXPECT_TRUE(model::OpenedKeys().empty()) << "a new machine has opened nothing";
}

TEST_F(OpenedKeysTest, AFullRecordSaysSoUntilItIsCleared) {
  std::vector<std::string> complaints;
  model::SetUnsupportedHandler([&](const std::string& message) { complaints.push_back(message); });
  HKEY key = nullptr;
  size_t opens = 0;
  for (; opens <= 16384; ++opens) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), 0, KEY_READ, &key) != ERROR_SUCCESS) break;
    RegCloseKey(key);
  }
  ASSERT_EQ(16385u, opens);
  EXPECT_EQ(16384u, model::OpenedKeys().size());
  EXPECT_EQ(1u, complaints.size()) << "a record that dropped opens is no proof of where nothing was read";
  model::ClearOpenedKeys();
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), 0, KEY_READ, &key));
  RegCloseKey(key);
  EXPECT_EQ(1u, model::OpenedKeys().size());
  EXPECT_EQ(1u, complaints.size());
  model::SetUnsupportedHandler(nullptr);
}

#endif  // !_WIN32

}  // namespace
}  // namespace ostrel_tests
