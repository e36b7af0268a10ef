// The fake APO component: its system object, the endpoint enumerator and the endpoint
// descriptions, written against Win32 and COM only, so that the same source is a class in the
// model's class table and, on Windows, the in-process COM server ostrel_fake_apo.dll.
#include "testing/apo/fake_apo.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.h"
#include "testing/com_server.h"
#include "testing/names.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace {

using ostrel_testing::ComObject;
using ostrel_testing::ObjectCount;
using ostrel_testing::RefCounted;
using String = std::basic_string<WCHAR>;

// ---- The component's state -------------------------------------------------------------------

struct Endpoint {
  int number = 0;                  // 1-based, in the order added; names the endpoint
  std::optional<String> path;      // none: GetRegistryPath answers a null BSTR
  std::atomic<int> headset{0};     // flipped by the test while another thread polls
  bool has_info4 = true;
  HRESULT headset_result = S_OK;
  HRESULT path_result = S_OK;
};
using EndpointList = std::vector<std::shared_ptr<Endpoint>>;

struct MethodFaults {
  long calls = 0;
  std::map<long, HRESULT> nth;  // call number -> error
  std::optional<HRESULT> every_call;
};

// The names that FakeApo_Fail knows; "create" is the system object's creation.
const char* const kMethods[] = {
    "create",
    "IZelvarAPOSystem::GetEndpointEnumerator",
    "IZelvarAPOSystem::Initialize",
    "IZelvarEndpointEnumerator::Next",
    "IZelvarEndpointEnumerator::Reset",
    "IZelvarEndpointInfo::QueryInterface",
    "IZelvarEndpointInfo::GetName",
    "IZelvarEndpointInfo::GetDeviceId",
    "IZelvarEndpointInfo::GetRegistryPath",
    "IZelvarEndpointInfo4::GetName",
    "IZelvarEndpointInfo4::GetDeviceId",
    "IZelvarEndpointInfo4::GetRegistryPath",
    "IZelvarEndpointInfo4::GetHeadsetState",
};

struct Component {
  std::mutex mutex;  // guards endpoints, faults and the window's record
  EndpointList endpoints;
  std::map<std::string, MethodFaults> faults;
  bool use_window = false;
  HWND window = nullptr;     // the window alive now, if any
  DWORD window_thread = 0;   // the thread it belongs to
  std::map<UINT, long> window_messages;  // WM_APP.. messages its procedure received
  // Every reference handed out and not given back; FakeApo_Reset starts the count afresh.
  ObjectCount references{ObjectCount::kReferences};
};

// Never destroyed: a host may release the component's objects during its own exit.
Component& State() {
  static Component* const component = new Component;
  return *component;
}

void ReportMisuse(const std::string& message) {
  ostrel_testing::ReportServerProblem("fake APO component", message);
}

// Consulted at the entry of every method that can be made to fail. The component's own table
// serves FakeApo_Fail on both platforms; on the model the model's fault injection is asked as
// well, so that model::FailNth reaches the component like any other model call.
bool ShouldFail(const char* method, HRESULT* error) {
  bool fail = false;
  {
    Component& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.faults.find(method);
    if (found != state.faults.end()) {
      MethodFaults& faults = found->second;
      ++faults.calls;
      auto nth = faults.nth.find(faults.calls);
      if (nth != faults.nth.end()) {
        *error = nth->second;
        faults.nth.erase(nth);
        fail = true;
      } else if (faults.every_call) {
        *error = *faults.every_call;
        fail = true;
      }
    }
  }
#ifdef OSTREL_PLATFORM_MODEL
  const std::string model_name =
      std::string(method) == "create" ? "ZelvarAPOSystem::Create" : std::string(method);
  int32_t model_error = 0;
  if (model::ShouldFail(model_name.c_str(), &model_error) && !fail) {
    *error = model_error;
    fail = true;
  }
#endif
  return fail;
}

HRESULT NotImplemented(const char* method) {
  ReportMisuse(std::string(method) + " is not implemented");
  return E_NOTIMPL;
}

// A BSTR copy of `text`, or a null BSTR for no text.
HRESULT ReturnText(const std::optional<String>& text, BSTR* out) {
  *out = nullptr;
  if (!text) return S_OK;
  *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- The component's window ------------------------------------------------------------------

const WCHAR kWindowClass[] = TEXT("OstrelFakeApoWindow");

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message < WM_APP || message > 0xBFFF) return DefWindowProcW(window, message, wparam, lparam);
  bool own_thread = false;
  {
    Component& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    own_thread = state.window_thread == GetCurrentThreadId();
    if (own_thread) ++state.window_messages[message];
  }
  if (!own_thread) ReportMisuse("the window's procedure ran on another thread than the window's");
  return static_cast<LRESULT>(wparam + 1);
}

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&WindowProcedure), &module);
  return module;
}

// A message-only window on the thread that made it, destroyed with the last object that holds it.
class ApartmentWindow {
 public:
  // The window for the calling thread, or null (said loudly) when it cannot be made.
  static std::shared_ptr<ApartmentWindow> Create() {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WindowProcedure;
    window_class.hInstance = ThisModule();
    window_class.lpszClassName = kWindowClass;
    // Registered once per process on Windows, once per machine on the model.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ReportMisuse("the window's class could not be registered (error " + std::to_string(GetLastError()) + ")");
      return nullptr;
    }
    HWND window = CreateWindowExW(0, kWindowClass, TEXT("Fake APO"), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ThisModule(), nullptr);
    if (window == nullptr) {
      ReportMisuse("the window could not be made (error " + std::to_string(GetLastError()) + ")");
      return nullptr;
    }
    Component& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.window = window;
    state.window_thread = GetCurrentThreadId();
    return std::shared_ptr<ApartmentWindow>(new ApartmentWindow(window, state.window_thread));
  }

  ~ApartmentWindow() {
    if (GetCurrentThreadId() != m_Thread) {
      ReportMisuse("the last object that holds the window was released on another thread than the "
                   "window's, where the window cannot be destroyed");
      return;
    }
    DestroyWindow(m_Window);
    Component& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.window == m_Window) state.window = nullptr;
  }
  ApartmentWindow(const ApartmentWindow&) = delete;
  ApartmentWindow& operator=(const ApartmentWindow&) = delete;

 private:
  ApartmentWindow(HWND window, DWORD thread) : m_Window(window), m_Thread(thread) {}

  const HWND m_Window;
  const DWORD m_Thread;
};
using WindowHold = std::shared_ptr<ApartmentWindow>;

// ---- Endpoint description --------------------------------------------------------------------

// One reference more, handed out through `out`.
template <typename Interface>
HRESULT Hand(Interface* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

// One object with both interfaces, counted as the component's other objects are. They share
// three methods of the same signature, so each interface is a small face of its own that
// forwards to the description with its own method names, and faults can aim at a method through
// one interface but not the other.
class EndpointDescription final : private RefCounted {
 public:
  static IZelvarEndpointInfo* Create(std::shared_ptr<Endpoint> endpoint, WindowHold window) {
    return &(new EndpointDescription(std::move(endpoint), std::move(window)))->m_Info;
  }

 private:
  struct InfoFace final : IZelvarEndpointInfo {
    explicit InfoFace(EndpointDescription& owner) : m_Owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
      return m_Owner.QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_Owner.AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_Owner.ReleaseReference(); }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
      return m_Owner.GetName("IZelvarEndpointInfo::GetName", name);
    }
    HRESULT STDMETHODCALLTYPE GetDeviceId(BSTR* device_id) override {
      return m_Owner.GetDeviceId("IZelvarEndpointInfo::GetDeviceId", device_id);
    }
    HRESULT STDMETHODCALLTYPE GetRegistryPath(BSTR* path) override {
      return m_Owner.GetRegistryPath("IZelvarEndpointInfo::GetRegistryPath", path);
    }
    EndpointDescription& m_Owner;
  };

  struct Info4Face final : IZelvarEndpointInfo4 {
    explicit Info4Face(EndpointDescription& owner) : m_Owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
      return m_Owner.QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_Owner.AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_Owner.ReleaseReference(); }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
      return m_Owner.GetName("IZelvarEndpointInfo4::GetName", name);
    }
    HRESULT STDMETHODCALLTYPE GetDeviceId(BSTR* device_id) override {
      return m_Owner.GetDeviceId("IZelvarEndpointInfo4::GetDeviceId", device_id);
    }
    HRESULT STDMETHODCALLTYPE GetRegistryPath(BSTR* path) override {
      return m_Owner.GetRegistryPath("IZelvarEndpointInfo4::GetRegistryPath", path);
    }
    HRESULT STDMETHODCALLTYPE GetFormFactor(INT*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetFormFactor");
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetState");
    }
    HRESULT STDMETHODCALLTYPE GetVendorId(BSTR*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetVendorId");
    }
    HRESULT STDMETHODCALLTYPE GetSubsystemId(BSTR*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetSubsystemId");
    }
    HRESULT STDMETHODCALLTYPE GetPresetPath(BSTR*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetPresetPath");
    }
    HRESULT STDMETHODCALLTYPE SetPresetPath(BSTR) override {
      return NotImplemented("IZelvarEndpointInfo4::SetPresetPath");
    }
    HRESULT STDMETHODCALLTYPE GetEffectState(INT*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetEffectState");
    }
    HRESULT STDMETHODCALLTYPE SetEffectState(INT) override {
      return NotImplemented("IZelvarEndpointInfo4::SetEffectState");
    }
    HRESULT STDMETHODCALLTYPE GetJackCount(INT*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetJackCount");
    }
    HRESULT STDMETHODCALLTYPE GetJackState(INT, INT*) override {
      return NotImplemented("IZelvarEndpointInfo4::GetJackState");
    }
    HRESULT STDMETHODCALLTYPE GetHeadsetState(INT* state) override {
      return m_Owner.GetHeadsetState(state);
    }
    EndpointDescription& m_Owner;
  };

  EndpointDescription(std::shared_ptr<Endpoint> endpoint, WindowHold window)
      : RefCounted(State().references),
        m_Endpoint(std::move(endpoint)),
        m_Window(std::move(window)),
        m_Info(*this),
        m_Info4(*this) {}

  HRESULT QueryInterface(REFIID iid, void** object) {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarEndpointInfo::QueryInterface", &error)) {
      if (object) *object = nullptr;
      return error;
    }
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == Ostrel::kIID_IZelvarEndpointInfo) return Hand(&m_Info, object);
    if (iid == Ostrel::kIID_IZelvarEndpointInfo4 && m_Endpoint->has_info4)
      return Hand(&m_Info4, object);
    return E_NOINTERFACE;
  }

  HRESULT GetName(const char* method, BSTR* name) {
    HRESULT error = S_OK;
    if (ShouldFail(method, &error)) return FailText(error, name);
    if (name == nullptr) return E_POINTER;
    return ReturnText(TEXT("Fake APO endpoint ") + Digits(m_Endpoint->number), name);
  }

  // The Core Audio form of an id, made from the path's last part (the endpoint GUID in the
  // usual settings path).
  HRESULT GetDeviceId(const char* method, BSTR* device_id) {
    HRESULT error = S_OK;
    if (ShouldFail(method, &error)) return FailText(error, device_id);
    if (device_id == nullptr) return E_POINTER;
    const String path = m_Endpoint->path.value_or(String());
    const size_t separator = path.rfind(TEXT('\\'));
    const String tail = separator == String::npos ? path : path.substr(separator + 1);
    return ReturnText(ostrel_testing::names::RenderDeviceId(tail), device_id);
  }

  HRESULT GetRegistryPath(const char* method, BSTR* path) {
    HRESULT error = S_OK;
    if (ShouldFail(method, &error)) return FailText(error, path);
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    if (FAILED(m_Endpoint->path_result)) return m_Endpoint->path_result;
    const HRESULT copied = ReturnText(m_Endpoint->path, path);
    return FAILED(copied) ? copied : m_Endpoint->path_result;
  }

  // On failure the caller's integer is left as it was.
  HRESULT GetHeadsetState(INT* state) {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarEndpointInfo4::GetHeadsetState", &error)) return error;
    if (state == nullptr) return E_POINTER;
    if (FAILED(m_Endpoint->headset_result)) return m_Endpoint->headset_result;
    *state = m_Endpoint->headset.load() != 0 ? 1 : 0;
    return m_Endpoint->headset_result;
  }

  static HRESULT FailText(HRESULT error, BSTR* out) {
    if (out) *out = nullptr;
    return error;
  }

  static String Digits(int number) {
    const std::string narrow = std::to_string(number);
    return String(narrow.begin(), narrow.end());
  }

  const std::shared_ptr<Endpoint> m_Endpoint;
  const WindowHold m_Window;
  InfoFace m_Info;
  Info4Face m_Info4;
};

// ---- Endpoint enumerator ---------------------------------------------------------------------

// Walks the endpoints as they were when the enumerator was made.
class EndpointEnumerator final : public ComObject<IZelvarEndpointEnumerator> {
 public:
  EndpointEnumerator(EndpointList endpoints, WindowHold window)
      : ComObject(Ostrel::kIID_IZelvarEndpointEnumerator, State().references),
        m_Endpoints(std::move(endpoints)),
        m_Window(std::move(window)) {}

  HRESULT STDMETHODCALLTYPE Next(IZelvarEndpointInfo** info) override {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarEndpointEnumerator::Next", &error)) {
      if (info) *info = nullptr;
      return error;
    }
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    std::shared_ptr<Endpoint> next;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Position == m_Endpoints.size()) return S_FALSE;
      next = m_Endpoints[m_Position++];
    }
    *info = EndpointDescription::Create(std::move(next), m_Window);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reset() override {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarEndpointEnumerator::Reset", &error)) return error;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Position = 0;
    return S_OK;
  }

 private:
  const EndpointList m_Endpoints;
  const WindowHold m_Window;
  std::mutex m_Mutex;
  size_t m_Position = 0;
};

// ---- System object ---------------------------------------------------------------------------

class ApoSystem final : public ComObject<IZelvarAPOSystem> {
 public:
  ApoSystem() : ComObject(Ostrel::kIID_IZelvarAPOSystem, State().references) {}

  HRESULT STDMETHODCALLTYPE GetEndpointEnumerator(IZelvarEndpointEnumerator** endpoints) override {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarAPOSystem::GetEndpointEnumerator", &error)) {
      if (endpoints) *endpoints = nullptr;
      return error;
    }
    if (endpoints == nullptr) return E_POINTER;
    *endpoints = nullptr;
    if (!m_Initialized.load()) return E_UNEXPECTED;
    EndpointList snapshot;
    {
      Component& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      snapshot = state.endpoints;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    *endpoints = new EndpointEnumerator(std::move(snapshot), m_Window);
    return S_OK;
  }

  // The options text means nothing to the fake; any value, none included, is accepted. With
  // FakeApo_UseWindow the first Initialize makes the component's window on the calling thread.
  HRESULT STDMETHODCALLTYPE Initialize(LPCWSTR) override {
    HRESULT error = S_OK;
    if (ShouldFail("IZelvarAPOSystem::Initialize", &error)) return error;
    bool use_window = false;
    {
      Component& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      use_window = state.use_window;
    }
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (use_window && !m_Window) m_Window = ApartmentWindow::Create();
    }
    m_Initialized = true;
    return S_OK;
  }

 private:
  std::atomic<bool> m_Initialized{false};
  std::mutex m_Mutex;  // guards m_Window
  WindowHold m_Window;
};

HRESULT CreateSystem(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  HRESULT error = S_OK;
  if (ShouldFail("create", &error)) return error;
  IZelvarAPOSystem* system = new ApoSystem;
  const HRESULT result = system->QueryInterface(iid, object);
  system->Release();
  return result;
}

}  // namespace

// ---- Control ---------------------------------------------------------------------------------

void FakeApo_Reset() {
  Component& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.endpoints.clear();
    state.faults.clear();
    for (const char* method : kMethods) state.faults[method];
    state.references.Restart();
    state.use_window = false;
    state.window_messages.clear();
  }
#ifdef OSTREL_PLATFORM_MODEL
  model::RegisterClass(Ostrel::kCLSID_ZelvarAPOSystem, CLSCTX_ALL, CreateSystem);
#endif
}

void FakeApo_AddEndpoint(const WCHAR* registry_path, int headset, int has_info4,
                         LONG headset_result, LONG path_result) {
  auto endpoint = std::make_shared<Endpoint>();
  if (registry_path) endpoint->path = String(registry_path);
  endpoint->headset = headset;
  endpoint->has_info4 = has_info4 != 0;
  endpoint->headset_result = headset_result;
  endpoint->path_result = path_result;
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  endpoint->number = static_cast<int>(state.endpoints.size()) + 1;
  state.endpoints.push_back(std::move(endpoint));
}

void FakeApo_SetHeadset(int index, int headset) {
  Component& state = State();
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (index >= 0 && static_cast<size_t>(index) < state.endpoints.size())
      endpoint = state.endpoints[index];
  }
  if (!endpoint) {
    ReportMisuse("FakeApo_SetHeadset: no endpoint " + std::to_string(index));
    return;
  }
  endpoint->headset = headset;
}

int FakeApo_Fail(const char* method, int n, LONG error) {
  if (method == nullptr) return 0;
  if (n < 0) {
    ReportMisuse(std::string("FakeApo_Fail: call numbers start at 1 (") + method + ")");
    return 0;
  }
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.faults.find(method);
  if (found == state.faults.end()) return 0;
  MethodFaults& faults = found->second;
  if (n == 0)
    faults.every_call = error;
  else
    faults.nth[faults.calls + n] = error;
  return 1;
}

long FakeApo_Calls(const char* method) {
  if (method == nullptr) return -1;
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.faults.find(method);
  return found == state.faults.end() ? -1 : found->second.calls;
}

long FakeApo_Outstanding() { return State().references.Now(); }

void FakeApo_UseWindow(int enabled) {
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.use_window = enabled != 0;
}

HWND FakeApo_Window(DWORD* thread_id) {
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (thread_id) *thread_id = state.window ? state.window_thread : 0;
  return state.window;
}

long FakeApo_WindowMessages(UINT message) {
  Component& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.window_messages.find(message);
  return found == state.window_messages.end() ? 0 : found->second;
}

void FakeApo_Unregister() {
#ifdef OSTREL_PLATFORM_MODEL
  model::UnregisterClass(Ostrel::kCLSID_ZelvarAPOSystem);
#endif
}

#if defined(_WIN32) && defined(OSTREL_COM_SERVER)
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid,
                                                                           REFIID iid,
                                                                           LPVOID* object) {
  return ostrel_testing::GetClassObject<CreateSystem>(clsid, Ostrel::kCLSID_ZelvarAPOSystem, iid, object);
}

// The test process holds the DLL for its control functions and its state; it stays loaded.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
#endif
