// The fake APO component, reached as the library reaches the real one: through COM, with the
// class id and the interfaces of common/zelvar.h, and set up through its control functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/owners.h"
#include "common/zelvar.h"
#include "platform/win32.h"
#include "testing/apo/fake_apo.h"
#include "testing/com_server.h"
#include "testing/names.h"
#include "testing/wait.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace {

using Ostrel::ComPtr;
using Ostrel::UniqueBstr;
using ostrel_testing::WaitUntil;
using String = std::basic_string<WCHAR>;
using namespace ostrel_testing::names;

// The component's control functions (FakeApoControl) are plain calls on the model; on Windows the
// exports of the very DLL that COM activates, so that both see one state.
#ifdef _WIN32
String ModuleFolder() {
  WCHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  String folder(path, length);
  return folder.substr(0, folder.rfind(L'\\') + 1);
}

// The server DLL next to the test program, or where the build leaves it.
String ServerPath() {
  const String folder = ModuleFolder();
  for (const String& candidate : {folder + L"ostrel_fake_apo.dll",
                                  folder + L"..\\testing\\ostrel_fake_apo.dll"}) {
    if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
  }
  return String();
}

// Registers the server for the class in the test run's own prefix.
bool Register(const String& server) {
  return ostrel_testing::RegisterInprocServer(kApoSystemClassKey, server);
}

// Registers the server and loads it once for the control functions; a failure leaves the
// functions null.
FakeApoControl LoadServer() {
  FakeApoControl control;
  const String server = ServerPath();
  if (server.empty() || !Register(server)) return control;
  HMODULE module = LoadLibraryW(server.c_str());
  if (module == nullptr) return control;
  auto find = [module](auto* function, const char* name) {
    *function = reinterpret_cast<std::remove_pointer_t<decltype(function)>>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *function != nullptr;
  };
  FakeApoControl found;
  if (find(&found.reset, "FakeApo_Reset") && find(&found.add_endpoint, "FakeApo_AddEndpoint") &&
      find(&found.set_headset, "FakeApo_SetHeadset") && find(&found.fail, "FakeApo_Fail") &&
      find(&found.outstanding, "FakeApo_Outstanding") &&
      find(&found.unregister, "FakeApo_Unregister") && find(&found.use_window, "FakeApo_UseWindow") &&
      find(&found.window, "FakeApo_Window") && find(&found.window_messages, "FakeApo_WindowMessages") &&
      find(&found.calls, "FakeApo_Calls"))
    control = found;
  return control;
}
#endif

String Text(BSTR text) { return text ? String(text, SysStringLen(text)) : String(); }

const String kPathA = ApoPath(TEXT("{11111111-2222-3333-4444-555555555555}"));
const String kPathB = ApoPath(TEXT("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
const String kPathC = ApoPath(TEXT("{01234567-89AB-CDEF-0123-456789ABCDEF}"));

class FakeApoTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef OSTREL_PLATFORM_MODEL
    model::Reset();
    m_Control = {&FakeApo_Reset,     &FakeApo_AddEndpoint, &FakeApo_SetHeadset,
                 &FakeApo_Fail,      &FakeApo_Outstanding, &FakeApo_Unregister,
                 &FakeApo_UseWindow, &FakeApo_Window,      &FakeApo_WindowMessages,
                 &FakeApo_Calls};
#else
    static const FakeApoControl loaded = LoadServer();
    ASSERT_NE(nullptr, loaded.reset) << "ostrel_fake_apo.dll not found, registered or loaded";
    m_Control = loaded;
#endif
    m_Control.reset();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    m_ComInitialized = true;
  }

  // Every test gives back everything that it was handed.
  void TearDown() override {
    if (m_ComInitialized) CoUninitialize();
    if (m_Control.outstanding == nullptr) return;
    EXPECT_EQ(0, m_Control.outstanding());
#ifdef OSTREL_PLATFORM_MODEL
    EXPECT_EQ(0, model::GetCounts().com_objects);
    EXPECT_EQ(0, model::GetCounts().bstrs);
#endif
  }

  void Add(const String& path, bool headset = false, bool has_info4 = true,
           HRESULT headset_result = S_OK, HRESULT path_result = S_OK) {
    m_Control.add_endpoint(path.c_str(), headset, has_info4, headset_result, path_result);
  }

  static HRESULT Create(ComPtr<IZelvarAPOSystem>* system) {
    return CoCreateInstance(Ostrel::kCLSID_ZelvarAPOSystem, nullptr, CLSCTX_ALL,
                            Ostrel::kIID_IZelvarAPOSystem, system->put_void());
  }

  // An enumerator from an initialised system object; the system is released at once, as the
  // enumerator must not depend on it.
  static ComPtr<IZelvarEndpointEnumerator> Enumerator() {
    ComPtr<IZelvarAPOSystem> system;
    ComPtr<IZelvarEndpointEnumerator> enumerator;
    EXPECT_EQ(S_OK, Create(&system));
    if (!system) return enumerator;
    EXPECT_EQ(S_OK, system->Initialize(nullptr));
    EXPECT_EQ(S_OK, system->GetEndpointEnumerator(enumerator.put()));
    return enumerator;
  }

  // The index-th endpoint description the enumerator delivers.
  static ComPtr<IZelvarEndpointInfo> Endpoint(size_t index) {
    ComPtr<IZelvarEndpointEnumerator> enumerator = Enumerator();
    ComPtr<IZelvarEndpointInfo> info;
    for (size_t i = 0; enumerator && i <= index; ++i) EXPECT_EQ(S_OK, enumerator->Next(info.put()));
    return info;
  }

  static ComPtr<IZelvarEndpointInfo4> Info4(size_t index) {
    ComPtr<IZelvarEndpointInfo4> info4;
    ComPtr<IZelvarEndpointInfo> info = Endpoint(index);
    if (info) {
      EXPECT_EQ(S_OK, info->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo4, info4.put_void()));
    }
    return info4;
  }

  FakeApoControl m_Control;
  bool m_ComInitialized = false;
};

TEST_F(FakeApoTest, EnumeratesEndpointsInOrderAndAgainAfterReset) {
  const std::vector<String> paths = {kPathA, kPathB, kPathC};
  for (const String& path : paths) Add(path);
  ComPtr<IZelvarEndpointEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      ComPtr<IZelvarEndpointInfo> info;
      ASSERT_EQ(S_OK, enumerator->Next(info.put()));
      ASSERT_TRUE(info);
      UniqueBstr path, name, device_id;
      EXPECT_EQ(S_OK, info->GetRegistryPath(path.put()));
      EXPECT_EQ(paths[i], Text(path.get()));
      EXPECT_EQ(paths[i].size(), SysStringLen(path.get()));
      EXPECT_EQ(S_OK, info->GetName(name.put()));
      EXPECT_EQ(String(TEXT("Fake APO endpoint ")) + static_cast<WCHAR>(TEXT('1') + i), Text(name.get()));
      EXPECT_EQ(S_OK, info->GetDeviceId(device_id.put()));
      EXPECT_EQ(RenderDeviceId(paths[i].substr(paths[i].rfind(TEXT('\\')) + 1)), Text(device_id.get()));
    }
    IZelvarEndpointInfo* past_end = reinterpret_cast<IZelvarEndpointInfo*>(&enumerator);  // not null
    EXPECT_EQ(S_FALSE, enumerator->Next(&past_end));
    EXPECT_EQ(nullptr, past_end);
    EXPECT_EQ(S_OK, enumerator->Reset());
  }
}

TEST_F(FakeApoTest, EnumeratesNothingWithoutEndpoints) {
  ComPtr<IZelvarEndpointEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IZelvarEndpointInfo> info;
  EXPECT_EQ(S_FALSE, enumerator->Next(info.put()));
  EXPECT_FALSE(info);
}

TEST_F(FakeApoTest, EnumeratorNeedsASuccessfulInitialize) {
  Add(kPathA);
  ComPtr<IZelvarAPOSystem> system;
  ASSERT_EQ(S_OK, Create(&system));
  ComPtr<IZelvarEndpointEnumerator> enumerator;
  EXPECT_EQ(E_UNEXPECTED, system->GetEndpointEnumerator(enumerator.put()));
  EXPECT_FALSE(enumerator);
  ASSERT_EQ(1, m_Control.fail("IZelvarAPOSystem::Initialize", 1, E_FAIL));
  EXPECT_EQ(E_FAIL, system->Initialize(nullptr));
  EXPECT_EQ(E_UNEXPECTED, system->GetEndpointEnumerator(enumerator.put()));
  EXPECT_EQ(S_OK, system->Initialize(TEXT("any options")));
  EXPECT_EQ(S_OK, system->GetEndpointEnumerator(enumerator.put()));
  EXPECT_TRUE(enumerator);
}

// What GetRegistryPath answers, through either interface, for the endpoint's path and result.
TEST_F(FakeApoTest, RegistryPathAsTheEndpointHasIt) {
  struct Case {
    const WCHAR* path;
    HRESULT path_result;
    HRESULT expected;
    bool null_bstr;
  };
  const Case cases[] = {
      {TEXT("Software\\Zelvar Labs\\APO\\{X}"), S_OK, S_OK, false},
      {TEXT(""), S_OK, S_OK, false},                      // empty, yet a BSTR
      {nullptr, S_OK, S_OK, true},                        // a null BSTR
      {TEXT("Software\\Zelvar Labs\\APO\\{X}"), S_FALSE, S_FALSE, false},
      {TEXT("Software\\Zelvar Labs\\APO\\{X}"), E_FAIL, E_FAIL, true},
  };
  for (const Case& c : cases) m_Control.add_endpoint(c.path, 0, 1, S_OK, c.path_result);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    ComPtr<IZelvarEndpointInfo> info = Endpoint(i);
    ComPtr<IZelvarEndpointInfo4> info4;
    ASSERT_TRUE(info);
    ASSERT_EQ(S_OK, info->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo4, info4.put_void()));
    UniqueBstr via_info, via_info4;
    EXPECT_EQ(c.expected, info->GetRegistryPath(via_info.put()));
    EXPECT_EQ(c.expected, info4->GetRegistryPath(via_info4.put()));
    for (BSTR path : {via_info.get(), via_info4.get()}) {
      EXPECT_EQ(c.null_bstr, path == nullptr);
      if (path) {
        EXPECT_EQ(String(c.path), Text(path));
      }
    }
  }
}

TEST_F(FakeApoTest, Info4OnlyWhenTheEndpointHasIt) {
  Add(kPathA, false, true);
  Add(kPathB, false, false);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ComPtr<IZelvarEndpointInfo> info = Endpoint(i);
    ASSERT_TRUE(info);
    ComPtr<IZelvarEndpointInfo4> info4;
    const HRESULT result = info->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo4, info4.put_void());
    if (i == 1) {
      EXPECT_EQ(E_NOINTERFACE, result);
      EXPECT_FALSE(info4);
      continue;
    }
    ASSERT_EQ(S_OK, result);
    // One object: the same identity through every interface, and back again.
    ComPtr<IUnknown> from_info, from_info4;
    ComPtr<IZelvarEndpointInfo> back;
    ASSERT_EQ(S_OK, info->QueryInterface(IID_IUnknown, from_info.put_void()));
    ASSERT_EQ(S_OK, info4->QueryInterface(IID_IUnknown, from_info4.put_void()));
    EXPECT_EQ(from_info.get(), from_info4.get());
    ASSERT_EQ(S_OK, info4->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo, back.put_void()));
    EXPECT_EQ(info.get(), back.get());
  }
}

// The methods that the library never calls hold their places and say that they are not there.
TEST_F(FakeApoTest, UnusedInfo4MethodsAreNotImplemented) {
  Add(kPathA);
  ComPtr<IZelvarEndpointInfo4> info4 = Info4(0);
  ASSERT_TRUE(info4);
  INT number = 0;
  DWORD state = 0;
  BSTR text = nullptr;
  const std::pair<const char*, std::function<HRESULT()>> methods[] = {
      {"GetFormFactor", [&] { return info4->GetFormFactor(&number); }},
      {"GetState", [&] { return info4->GetState(&state); }},
      {"GetVendorId", [&] { return info4->GetVendorId(&text); }},
      {"GetSubsystemId", [&] { return info4->GetSubsystemId(&text); }},
      {"GetPresetPath", [&] { return info4->GetPresetPath(&text); }},
      {"SetPresetPath", [&] { return info4->SetPresetPath(nullptr); }},
      {"GetEffectState", [&] { return info4->GetEffectState(&number); }},
      {"SetEffectState", [&] { return info4->SetEffectState(1); }},
      {"GetJackCount", [&] { return info4->GetJackCount(&number); }},
      {"GetJackState", [&] { return info4->GetJackState(0, &number); }},
  };
#ifdef OSTREL_PLATFORM_MODEL
  std::vector<std::string> reported;
  model::SetUnsupportedHandler([&](const std::string& message) { reported.push_back(message); });
#endif
  for (const auto& [name, call] : methods) {
    SCOPED_TRACE(name);
    EXPECT_EQ(E_NOTIMPL, call());
#ifdef OSTREL_PLATFORM_MODEL
    ASSERT_FALSE(reported.empty());
    EXPECT_NE(std::string::npos, reported.back().find(std::string("IZelvarEndpointInfo4::") + name + " "))
        << reported.back();
#endif
  }
#ifdef OSTREL_PLATFORM_MODEL
  model::SetUnsupportedHandler(nullptr);
  EXPECT_EQ(std::size(methods), reported.size());
#endif
  EXPECT_EQ(nullptr, text);
}

TEST_F(FakeApoTest, HeadsetStateAsTheEndpointReportsIt) {
  struct Case {
    bool headset;
    HRESULT result;
    INT expected;  // 7: left as the caller set it
  };
  const Case cases[] = {
      {true, S_OK, 1}, {false, S_OK, 0}, {true, S_FALSE, 1}, {true, E_FAIL, 7}, {false, E_ACCESSDENIED, 7},
  };
  for (const Case& c : cases) Add(kPathA, c.headset, true, c.result);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ComPtr<IZelvarEndpointInfo4> info4 = Info4(i);
    ASSERT_TRUE(info4);
    INT state = 7;
    EXPECT_EQ(cases[i].result, info4->GetHeadsetState(&state));
    EXPECT_EQ(cases[i].expected, state);
  }
}

TEST_F(FakeApoTest, HeadsetFlipsReachDescriptionsAlreadyHandedOut) {
  Add(kPathA);
  Add(kPathB, true);
  ComPtr<IZelvarEndpointInfo4> first = Info4(0), second = Info4(1);
  ASSERT_TRUE(first && second);
  const int flips[][2] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
  for (const auto& flip : flips) {
    m_Control.set_headset(0, flip[0]);
    m_Control.set_headset(1, flip[1]);
    INT state[2] = {-1, -1};
    EXPECT_EQ(S_OK, first->GetHeadsetState(&state[0]));
    EXPECT_EQ(S_OK, second->GetHeadsetState(&state[1]));
    EXPECT_EQ(flip[0], state[0]);
    EXPECT_EQ(flip[1], state[1]);
  }
}

// As the library's headset watcher does: its own thread, its own COM, polling.
TEST_F(FakeApoTest, HeadsetFlipsSeenByAThreadThatPolls) {
  Add(kPathA);
  std::atomic<int> seen{-1};
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    CoInitialize(nullptr);
    {
      ComPtr<IZelvarEndpointInfo4> info4 = Info4(0);
      while (info4 && !stop) {
        INT state = 0;
        if (SUCCEEDED(info4->GetHeadsetState(&state))) seen = state;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    CoUninitialize();
  });
  auto wait_for = [&](int state) { return WaitUntil([&] { return seen == state; }); };
  EXPECT_TRUE(wait_for(0));
  m_Control.set_headset(0, 1);
  EXPECT_TRUE(wait_for(1));
  m_Control.set_headset(0, 0);
  EXPECT_TRUE(wait_for(0));
  stop = true;
  poller.join();
}

// With the switch, Initialize makes a window on the initialising thread, which the objects handed
// out afterwards keep alive and the last of them destroys; its messages run when that thread
// takes them, and not before.
TEST_F(FakeApoTest, WindowLivesWithTheObjectsOnTheInitialisingThread) {
  Add(kPathA);
  {
    ComPtr<IZelvarAPOSystem> system;
    ASSERT_EQ(S_OK, Create(&system));
    ASSERT_EQ(S_OK, system->Initialize(nullptr));
    EXPECT_EQ(nullptr, m_Control.window(nullptr)) << "a window without the switch";
  }
  m_Control.use_window(1);
  ComPtr<IZelvarEndpointInfo> info = Endpoint(0);  // the system object and enumerator are gone
  ASSERT_TRUE(info);
  DWORD thread = 0;
  HWND window = m_Control.window(&thread);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(GetCurrentThreadId(), thread);
  EXPECT_TRUE(IsWindow(window));

  ASSERT_TRUE(PostMessageW(window, WM_APP + 5, 1, 0));
  EXPECT_EQ(0, m_Control.window_messages(WM_APP + 5)) << "it ran before the thread took it";
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(1, m_Control.window_messages(WM_APP + 5));
  DWORD_PTR answer = 0;
  EXPECT_NE(0, SendMessageTimeoutW(window, WM_APP + 6, 41, 0, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(42u, answer);

  info.reset();
  EXPECT_EQ(nullptr, m_Control.window(nullptr));
  EXPECT_FALSE(IsWindow(window));
}

// Every method that can be made to fail: the n-th call from now, then every call.
TEST_F(FakeApoTest, EachMethodFailsWhenAsked) {
  Add(kPathA);
  ComPtr<IZelvarAPOSystem> system;
  ASSERT_EQ(S_OK, Create(&system));
  ASSERT_EQ(S_OK, system->Initialize(nullptr));
  ComPtr<IZelvarEndpointEnumerator> enumerator = Enumerator();
  ComPtr<IZelvarEndpointInfo> info = Endpoint(0);
  ComPtr<IZelvarEndpointInfo4> info4 = Info4(0);
  ASSERT_TRUE(enumerator && info && info4);

  // Each call returns its result and checks that a failed call handed out nothing.
  auto text_call = [](auto* object, auto method) {
    return [object, method] {
      BSTR text = reinterpret_cast<BSTR>(object);  // anything but null
      const HRESULT result = (object->*method)(&text);
      if (FAILED(result)) {
        EXPECT_EQ(nullptr, text);
      } else {
        SysFreeString(text);
      }
      return result;
    };
  };
  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"create",
       [] {
         ComPtr<IZelvarAPOSystem> created;
         const HRESULT result = Create(&created);
         EXPECT_EQ(FAILED(result), !created);
         return result;
       }},
      {"IZelvarAPOSystem::Initialize", [&] { return system->Initialize(nullptr); }},
      {"IZelvarAPOSystem::GetEndpointEnumerator",
       [&] {
         ComPtr<IZelvarEndpointEnumerator> made;
         const HRESULT result = system->GetEndpointEnumerator(made.put());
         EXPECT_EQ(FAILED(result), !made);
         return result;
       }},
      {"IZelvarEndpointEnumerator::Next",
       [&] {
         EXPECT_EQ(S_OK, enumerator->Reset());
         ComPtr<IZelvarEndpointInfo> next;
         const HRESULT result = enumerator->Next(next.put());
         EXPECT_EQ(FAILED(result), !next);
         return result;
       }},
      {"IZelvarEndpointEnumerator::Reset", [&] { return enumerator->Reset(); }},
      {"IZelvarEndpointInfo::QueryInterface",
       [&] {
         ComPtr<IZelvarEndpointInfo4> asked;
         const HRESULT result = info->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo4, asked.put_void());
         EXPECT_EQ(FAILED(result), !asked);
         return result;
       }},
      {"IZelvarEndpointInfo::GetName", text_call(info.get(), &IZelvarEndpointInfo::GetName)},
      {"IZelvarEndpointInfo::GetDeviceId", text_call(info.get(), &IZelvarEndpointInfo::GetDeviceId)},
      {"IZelvarEndpointInfo::GetRegistryPath", text_call(info.get(), &IZelvarEndpointInfo::GetRegistryPath)},
      {"IZelvarEndpointInfo4::GetName", text_call(info4.get(), &IZelvarEndpointInfo4::GetName)},
      {"IZelvarEndpointInfo4::GetDeviceId", text_call(info4.get(), &IZelvarEndpointInfo4::GetDeviceId)},
      {"IZelvarEndpointInfo4::GetRegistryPath", text_call(info4.get(), &IZelvarEndpointInfo4::GetRegistryPath)},
      {"IZelvarEndpointInfo4::GetHeadsetState",
       [&] {
         INT state = 0;
         return info4->GetHeadsetState(&state);
       }},
  };
  const HRESULT kNth = E_ACCESSDENIED, kEvery = static_cast<HRESULT>(0x80041234);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(1, m_Control.fail(c.method, 2, kNth));
    EXPECT_EQ(S_OK, c.call());
    EXPECT_EQ(kNth, c.call());
    EXPECT_EQ(S_OK, c.call());
#ifdef OSTREL_PLATFORM_MODEL
    // The model's own fault injection reaches the same methods.
    const std::string model_name = c.method == std::string("create") ? "ZelvarAPOSystem::Create" : c.method;
    model::FailNth(model_name.c_str(), 1, kNth);
    EXPECT_EQ(kNth, c.call());
    EXPECT_EQ(S_OK, c.call());
#endif
    ASSERT_EQ(1, m_Control.fail(c.method, 0, kEvery));
    EXPECT_EQ(kEvery, c.call());
    EXPECT_EQ(kEvery, c.call());
  }
  // Release isn't a faultable method, so every reference still comes back (checked on teardown).
}

TEST_F(FakeApoTest, UnknownFaultNamesAreRefused) {
  for (const char* name : {"IZelvarAPOSystem::Bogus", "Initialize", "", "izelvarapOSystem::Initialize"})
    EXPECT_EQ(0, m_Control.fail(name, 1, E_FAIL)) << name;
}

// Calls are counted per method and interface, failed ones included, afresh after a reset.
TEST_F(FakeApoTest, CountsTheCallsOfEachMethod) {
  Add(kPathA);
  ComPtr<IZelvarEndpointInfo4> info4 = Info4(0);
  ASSERT_TRUE(info4);
  ASSERT_EQ(1, m_Control.fail("IZelvarEndpointInfo4::GetHeadsetState", 2, E_FAIL));
  INT state = 0;
  EXPECT_EQ(S_OK, info4->GetHeadsetState(&state));
  EXPECT_EQ(E_FAIL, info4->GetHeadsetState(&state));
  EXPECT_EQ(2, m_Control.calls("IZelvarEndpointInfo4::GetHeadsetState"));
  EXPECT_EQ(0, m_Control.calls("IZelvarEndpointInfo::GetRegistryPath"));
  EXPECT_EQ(1, m_Control.calls("IZelvarAPOSystem::Initialize"));
  EXPECT_EQ(-1, m_Control.calls("IZelvarEndpointInfo4::GetBogus"));
  info4.reset();
  m_Control.reset();
  EXPECT_EQ(0, m_Control.calls("IZelvarEndpointInfo4::GetHeadsetState"));
}

TEST_F(FakeApoTest, CountsEveryReferenceUntilItComesBack) {
  Add(kPathA);
  EXPECT_EQ(0, m_Control.outstanding());
  ComPtr<IZelvarAPOSystem> system;
  ASSERT_EQ(S_OK, Create(&system));
  EXPECT_EQ(1, m_Control.outstanding());
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, system->QueryInterface(IID_IUnknown, unknown.put_void()));
  EXPECT_EQ(2, m_Control.outstanding());
  ComPtr<IUnknown> nothing;
  EXPECT_EQ(E_NOINTERFACE, system->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo, nothing.put_void()));
  EXPECT_EQ(2, m_Control.outstanding());
  ASSERT_EQ(S_OK, system->Initialize(nullptr));
  ComPtr<IZelvarEndpointEnumerator> enumerator;
  ASSERT_EQ(S_OK, system->GetEndpointEnumerator(enumerator.put()));
  ComPtr<IZelvarEndpointInfo> info;
  ASSERT_EQ(S_OK, enumerator->Next(info.put()));
  ComPtr<IZelvarEndpointInfo4> info4;
  ASSERT_EQ(S_OK, info->QueryInterface(Ostrel::kIID_IZelvarEndpointInfo4, info4.put_void()));
  EXPECT_EQ(5, m_Control.outstanding());
  info4->AddRef();
  EXPECT_EQ(6, m_Control.outstanding());
  info4->Release();
  unknown.reset();
  system.reset();
  EXPECT_EQ(3, m_Control.outstanding());  // the enumerator and the description outlive the system
  enumerator.reset();
  info.reset();
  EXPECT_EQ(1, m_Control.outstanding());
  info4.reset();
  EXPECT_EQ(0, m_Control.outstanding());
}

// On Windows the registration is the registry key, which the test made and takes away itself.
TEST_F(FakeApoTest, UnregisteredClassIsNotCreated) {
  m_Control.unregister();
#ifdef _WIN32
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CLASSES_ROOT, kApoSystemClassKey.c_str()));
#endif
  ComPtr<IZelvarAPOSystem> system;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, Create(&system));
  EXPECT_FALSE(system);
#ifdef _WIN32
  ASSERT_TRUE(Register(ServerPath()));
#else
  m_Control.reset();
#endif
  EXPECT_EQ(S_OK, Create(&system));
}

}  // namespace
