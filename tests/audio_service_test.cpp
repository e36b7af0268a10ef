// The audio service through Core Audio's own interfaces: enumeration, device ids, property stores,
// defaults per flow and role, notifications on the service's thread, fault injection and
// reference accounting. The same tests run on the model and, with the service registered over
// MMDeviceEnumerator, under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/owners.h"
#include "platform/win32.h"
#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include <future>

#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

using Ostrel::ComPtr;
using Ostrel::UniqueCoTaskMemString;
using Ostrel::UniquePropVariant;

const String kGuidA = TEXT("{11111111-AAAA-4000-8000-000000000001}");
const String kGuidB = TEXT("{22222222-BBBB-4000-8000-000000000002}");
const String kGuidC = TEXT("{33333333-CCCC-4000-8000-000000000003}");
const String kGuidD = TEXT("{44444444-DDDD-4000-8000-000000000004}");
const String kGuidE = TEXT("{55555555-EEEE-4000-8000-000000000005}");

// A key of our own, beside the form factor (kFormFactorKey, kFormFactorValue).
const PROPERTYKEY kTestKey = {{0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}}, 7};

bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

// ---- A notification client that records what it is told ------------------------------------

struct Received {
  std::string kind;
  std::optional<String> id;  // none: a null id
  DWORD state = 0;
  int flow = -1;
  int role = -1;
  PROPERTYKEY key{};
  DWORD thread = 0;
};

// Fixed reference counts, as the library's own client has them: its owner frees it.
class RecordingClient : public IMMNotificationClient {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, kUnknownId) && !IsEqualGUID(iid, kNotificationClientId))
      return E_NOINTERFACE;
    *object = static_cast<IMMNotificationClient*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    Received r = Make("OnDeviceStateChanged", id);
    r.state = state;
    return Add(r);
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return Add(Make("OnDeviceAdded", id)); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return Add(Make("OnDeviceRemoved", id)); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    Received r = Make("OnDefaultDeviceChanged", id);
    r.flow = flow;
    r.role = role;
    return Add(r);
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    Received r = Make("OnPropertyValueChanged", id);
    r.key = key;
    return Add(r);
  }

  // Runs inside each call, before it is recorded.
  std::function<void(const Received&)> hook;

  std::vector<Received> Calls() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Calls;
  }
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, kPatience, [&] { return m_Calls.size() >= count; });
  }

 private:
  static Received Make(const char* kind, LPCWSTR id) {
    Received r;
    r.kind = kind;
    if (id != nullptr) r.id = String(id);
    r.thread = GetCurrentThreadId();
    return r;
  }
  HRESULT Add(const Received& r) {
    if (hook) hook(r);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.push_back(r);
    m_Changed.notify_all();
    return S_OK;
  }

  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<Received> m_Calls;
};

// A gate that a callback waits at until the test opens it, bounded so a bug cannot hang the run.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Open = true;
    m_Changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, kPatience, [&] { return m_Open; });
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  bool m_Open = false;
};

// ---- The fixture -----------------------------------------------------------------------------

class AudioServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    m_ComResult = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(m_ComResult));
    m_Start = machine.Held();
  }
  void TearDown() override {
    // Every reference a test took has been released by now: the service's objects are gone and
    // nothing the calls opened is left open.
    EXPECT_EQ(0, machine.AudioObjects());
    Holdings held = machine.Held();
    EXPECT_TRUE(held == m_Start) << "keys " << held.open_keys << " handles " << held.open_handles
                                 << " objects " << held.com_objects << " task memory "
                                 << held.cotaskmem_blocks << " bstrs " << held.bstrs;
    if (SUCCEEDED(m_ComResult)) CoUninitialize();
  }

  ComPtr<IMMDeviceEnumerator> Enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    EXPECT_EQ(S_OK, CoCreateInstance(kDeviceEnumeratorClassId, nullptr, CLSCTX_ALL,
                                     kDeviceEnumeratorId, enumerator.put_void()));
    return enumerator;
  }

  // The property store of the endpoint `id`, opened for reading.
  ComPtr<IPropertyStore> StoreOf(const String& id) {
    ComPtr<IPropertyStore> store;
    const ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
    ComPtr<IMMDevice> device;
    if (enumerator) {
      EXPECT_EQ(S_OK, enumerator->GetDevice(id.c_str(), device.put()));
    }
    if (device) {
      EXPECT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
    }
    return store;
  }

  static String IdOf(IMMDevice* device) {
    UniqueCoTaskMemString id;
    if (FAILED(device->GetId(id.put())) || !id) return String(TEXT("<no id>"));
    return String(id.get());
  }

  std::vector<String> Enumerate(EDataFlow flow, DWORD mask) {
    std::vector<String> ids;
    ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
    ComPtr<IMMDeviceCollection> devices;
    if (!enumerator) return ids;
    EXPECT_EQ(S_OK, enumerator->EnumAudioEndpoints(flow, mask, devices.put()));
    if (!devices) return ids;
    UINT count = 0;
    EXPECT_EQ(S_OK, devices->GetCount(&count));
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      EXPECT_EQ(S_OK, devices->Item(i, device.put()));
      if (device) ids.push_back(IdOf(device.get()));
    }
    return ids;
  }

  Machine machine;

 private:
  HRESULT m_ComResult = E_FAIL;
  Holdings m_Start;
};

// ---- Enumeration, ids, devices ---------------------------------------------------------------

TEST_F(AudioServiceTest, EnumerationHonoursFlowAndStateMask) {
  const String a = machine.AddRenderEndpoint(kGuidA, DEVICE_STATE_ACTIVE);
  const String b = machine.AddRenderEndpoint(kGuidB, DEVICE_STATE_DISABLED);
  const String c = machine.AddRenderEndpoint(kGuidC, DEVICE_STATE_UNPLUGGED);
  const String d = machine.AddCaptureEndpoint(kGuidD, DEVICE_STATE_ACTIVE);
  const String e = machine.AddCaptureEndpoint(kGuidE, DEVICE_STATE_NOTPRESENT);

  struct Case {
    EDataFlow flow;
    DWORD mask;
    std::vector<String> expected;  // in the registry's (sorted) order, render before capture
  };
  const Case cases[] = {
      {eRender, DEVICE_STATE_ACTIVE, {a}},
      {eRender, DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, {b, c}},
      {eRender, DEVICE_STATEMASK_ALL, {a, b, c}},
      {eRender, DEVICE_STATE_NOTPRESENT, {}},
      {eCapture, DEVICE_STATE_ACTIVE, {d}},
      {eCapture, DEVICE_STATEMASK_ALL, {d, e}},
      {eAll, DEVICE_STATE_ACTIVE, {a, d}},
      {eAll, DEVICE_STATE_NOTPRESENT | DEVICE_STATE_DISABLED, {b, e}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "flow " << test.flow << " mask " << test.mask);
    std::vector<String> ids = Enumerate(test.flow, test.mask);
    ASSERT_EQ(test.expected.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Narrow(test.expected[i]), Narrow(ids[i]));
  }
}

TEST_F(AudioServiceTest, DeviceIdsNameTheEndpointsWhereWindowsKeepsThem) {
  const String render = machine.AddRenderEndpoint(kGuidA);
  const String capture = machine.AddCaptureEndpoint(kGuidB, DEVICE_STATE_UNPLUGGED);
  EXPECT_EQ(Narrow(RenderDeviceId(kGuidA)), Narrow(render));
  EXPECT_EQ(Narrow(CaptureDeviceId(kGuidB)), Narrow(capture));

  // What the fixture made is where Windows keeps endpoints: in the native view, the audio
  // service's own.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, CaptureEndpointKey(kGuidB).c_str(),
                                         0, KEY_QUERY_VALUE | ostrel_testing::kNativeView, &key));
  DWORD state = 0, type = 0, bytes = sizeof(state);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, TEXT("DeviceState"), nullptr, &type,
                                            reinterpret_cast<BYTE*>(&state), &bytes));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_UNPLUGGED), state);
  RegCloseKey(key);
  for (const WCHAR* sub : {TEXT("\\Properties"), TEXT("\\FxProperties")}) {
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (EndpointKey(kGuidA) + sub).c_str(),
                                           0, KEY_QUERY_VALUE | ostrel_testing::kNativeView, &key));
    RegCloseKey(key);
  }

  struct Case {
    String asked;
    HRESULT result;
    String id;  // GetId of the device found
    DWORD state;
  };
  String lower = render;
  for (WCHAR& ch : lower)
    if (ch >= 'A' && ch <= 'F') ch = static_cast<WCHAR>(ch - 'A' + 'a');
  const Case cases[] = {
      {render, S_OK, render, DEVICE_STATE_ACTIVE},
      {capture, S_OK, capture, DEVICE_STATE_UNPLUGGED},
      {lower, S_OK, render, DEVICE_STATE_ACTIVE},  // GUIDs compare by value
      {CaptureDeviceId(kGuidA), E_NOTFOUND, {}, 0},  // a render GUID as capture
      {RenderDeviceId(kGuidC), E_NOTFOUND, {}, 0},
      {kGuidA, E_NOTFOUND, {}, 0},
      {TEXT(""), E_NOTFOUND, {}, 0},
  };
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  for (const Case& test : cases) {
    SCOPED_TRACE(Narrow(test.asked));
    IMMDevice* sentinel = reinterpret_cast<IMMDevice*>(static_cast<uintptr_t>(0xdeadbeef));
    IMMDevice* device = sentinel;
    EXPECT_EQ(test.result, enumerator->GetDevice(test.asked.c_str(), &device));
    if (FAILED(test.result)) {
      EXPECT_EQ(nullptr, device);
      continue;
    }
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(Narrow(test.id), Narrow(IdOf(device)));
    DWORD state = 0;
    EXPECT_EQ(S_OK, device->GetState(&state));
    EXPECT_EQ(test.state, state);
    device->Release();
  }
}

TEST_F(AudioServiceTest, StateFollowsTheRegistryAndARemovedEndpointIsNotPresent) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(S_OK, enumerator->GetDevice(id.c_str(), device.put()));
  DWORD state = 0;
  ASSERT_TRUE(machine.SetEndpointState(id, DEVICE_STATE_DISABLED));
  EXPECT_EQ(S_OK, device->GetState(&state));
  EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_DISABLED), state);

  ASSERT_TRUE(machine.RemoveEndpoint(id));
  EXPECT_EQ(S_OK, device->GetState(&state));
  EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_NOTPRESENT), state);
  ComPtr<IPropertyStore> store;
  EXPECT_EQ(E_NOTFOUND, device->OpenPropertyStore(STGM_READ, store.put()));
  EXPECT_FALSE(store);
  ComPtr<IMMDevice> again;
  EXPECT_EQ(E_NOTFOUND, enumerator->GetDevice(id.c_str(), again.put()));
  EXPECT_TRUE(Enumerate(eRender, DEVICE_STATEMASK_ALL).empty());
}

TEST_F(AudioServiceTest, BadArgumentsAreRefused) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IMMDeviceCollection> devices;
  ComPtr<IMMDevice> device;
  EXPECT_EQ(E_POINTER, enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, nullptr));
  EXPECT_EQ(E_INVALIDARG, enumerator->EnumAudioEndpoints(EDataFlow_enum_count, DEVICE_STATE_ACTIVE, devices.put()));
  EXPECT_EQ(E_INVALIDARG, enumerator->EnumAudioEndpoints(eRender, 0, devices.put()));
  EXPECT_EQ(E_INVALIDARG, enumerator->EnumAudioEndpoints(eRender, 0x10, devices.put()));
  EXPECT_EQ(E_POINTER, enumerator->GetDefaultAudioEndpoint(eRender, eConsole, nullptr));
  EXPECT_EQ(E_INVALIDARG, enumerator->GetDefaultAudioEndpoint(eAll, eConsole, device.put()));
  EXPECT_EQ(E_INVALIDARG, enumerator->GetDefaultAudioEndpoint(eRender, ERole_enum_count, device.put()));
  EXPECT_EQ(E_POINTER, enumerator->GetDevice(nullptr, device.put()));
  EXPECT_EQ(E_POINTER, enumerator->GetDevice(id.c_str(), nullptr));
  EXPECT_EQ(E_POINTER, enumerator->RegisterEndpointNotificationCallback(nullptr));
  EXPECT_EQ(E_POINTER, enumerator->UnregisterEndpointNotificationCallback(nullptr));
  RecordingClient never_registered;
  EXPECT_EQ(E_NOTFOUND, enumerator->UnregisterEndpointNotificationCallback(&never_registered));

  ASSERT_EQ(S_OK, enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()));
  EXPECT_EQ(E_POINTER, devices->GetCount(nullptr));
  EXPECT_EQ(E_POINTER, devices->Item(0, nullptr));
  IMMDevice* sentinel = reinterpret_cast<IMMDevice*>(static_cast<uintptr_t>(0xdeadbeef));
  IMMDevice* beyond = sentinel;
  EXPECT_EQ(E_INVALIDARG, devices->Item(1, &beyond));
  EXPECT_EQ(nullptr, beyond);

  ASSERT_EQ(S_OK, devices->Item(0, device.put()));
  EXPECT_EQ(E_POINTER, device->GetId(nullptr));
  EXPECT_EQ(E_POINTER, device->GetState(nullptr));
  EXPECT_EQ(E_POINTER, device->OpenPropertyStore(STGM_READ, nullptr));
  ComPtr<IPropertyStore> store;
  EXPECT_EQ(E_INVALIDARG, device->OpenPropertyStore(0x40, store.put()));
}

TEST_F(AudioServiceTest, ObjectsCountTheirReferencesAndAnswerForTheirInterfaces) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  EXPECT_EQ(0, machine.AudioObjects());
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(S_OK, enumerator->GetDevice(id.c_str(), device.put()));
  EXPECT_EQ(2, machine.AudioObjects());

  EXPECT_EQ(2u, device->AddRef());
  EXPECT_EQ(1u, device->Release());
  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, device->QueryInterface(kUnknownId, reinterpret_cast<void**>(&unknown)));
  EXPECT_EQ(static_cast<IUnknown*>(device.get()), unknown);
  EXPECT_EQ(1u, unknown->Release());
  void* other = &unknown;
  EXPECT_EQ(E_NOINTERFACE, device->QueryInterface(kDeviceEnumeratorId, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(E_POINTER, device->QueryInterface(kUnknownId, nullptr));

  // Two enumerators are two objects over the same machine.
  ComPtr<IMMDeviceEnumerator> second = Enumerator();
  EXPECT_EQ(3, machine.AudioObjects());
  device.reset();
  second.reset();
  EXPECT_EQ(1, machine.AudioObjects());
}

// ---- Property stores -------------------------------------------------------------------------

TEST_F(AudioServiceTest, PropertyStoreReadsTheEndpointsPropertiesByType) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  const String properties = Properties(kGuidA);
  const DWORD form_factor = 3;
  // The names as Windows writes them, and one in lower case: the registry ignores case.
  SetRaw(properties, kFormFactorValue, REG_DWORD, &form_factor, 4);
  const String text = TEXT("VEN_14F1&DEV_5069");
  SetRaw(properties, TEXT("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9},7"), REG_SZ, text.c_str(),
             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  const BYTE blob[] = {1, 2, 3};
  const PROPERTYKEY blob_key = {kTestKey.fmtid, 8};
  SetRaw(properties, TEXT("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9},8"), REG_BINARY, blob, sizeof(blob));
  SetRaw(properties, TEXT("not a property key"), REG_DWORD, &form_factor, 4);

  const ComPtr<IPropertyStore> store = StoreOf(id);
  ASSERT_TRUE(store);

  {
    UniquePropVariant value;
    ASSERT_EQ(S_OK, store->GetValue(kFormFactorKey, value.get()));
    EXPECT_EQ(VT_UI4, (*value).vt);
    EXPECT_EQ(3u, (*value).ulVal);
  }
  {
    UniquePropVariant value;
    ASSERT_EQ(S_OK, store->GetValue(kTestKey, value.get()));
    ASSERT_EQ(VT_LPWSTR, (*value).vt);
    EXPECT_EQ(Narrow(text), Narrow((*value).pwszVal));
  }
  {
    UniquePropVariant value;
    ASSERT_EQ(S_OK, store->GetValue(blob_key, value.get()));
    ASSERT_EQ(VT_BLOB, (*value).vt);
    ASSERT_EQ(3u, (*value).blob.cbSize);
    EXPECT_EQ(0, std::memcmp(blob, (*value).blob.pBlobData, 3));
  }
  {
    UniquePropVariant value;
    const PROPERTYKEY absent = {kTestKey.fmtid, 9};
    EXPECT_EQ(S_OK, store->GetValue(absent, value.get()));
    EXPECT_EQ(VT_EMPTY, (*value).vt);
  }
  EXPECT_EQ(E_POINTER, store->GetValue(kTestKey, nullptr));

  // GetCount and GetAt go over the property values only, each once (in the registry's order,
  // which need not be the order of creation).
  DWORD count = 0;
  ASSERT_EQ(S_OK, store->GetCount(&count));
  ASSERT_EQ(3u, count);
  const PROPERTYKEY expected[] = {kFormFactorKey, kTestKey, blob_key};
  int seen[3] = {0, 0, 0};
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key{};
    ASSERT_EQ(S_OK, store->GetAt(i, &key));
    for (int k = 0; k < 3; ++k)
      if (SameKey(expected[k], key)) ++seen[k];
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(1, seen[k]) << "property " << k;
  PROPERTYKEY key{};
  EXPECT_EQ(E_INVALIDARG, store->GetAt(count, &key));

  // The store is for reading.
  PROPVARIANT number;
  PropVariantInit(&number);
  number.vt = VT_UI4;
  number.ulVal = 1;
  EXPECT_EQ(STG_E_ACCESSDENIED, store->SetValue(kFormFactorKey, number));
  EXPECT_EQ(STG_E_ACCESSDENIED, store->Commit());
}

// The store reads names of any length the registry allows, and the registry allows no longer.
TEST_F(AudioServiceTest, PropertyStoreReadsPastAValueWithTheLongestNameAllowed) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  const String properties = Properties(kGuidA);
  const DWORD form_factor = 3;
  SetRaw(properties, String(16383, 'n'), REG_DWORD, &form_factor, 4);
  SetRaw(properties, kFormFactorValue, REG_DWORD, &form_factor, 4);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0,
                                         KEY_SET_VALUE | ostrel_testing::kNativeView, &key));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegSetValueExW(key, String(16384, 'n').c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&form_factor), 4));
  RegCloseKey(key);

  const ComPtr<IPropertyStore> store = StoreOf(id);
  ASSERT_TRUE(store);
  DWORD count = 0;
  ASSERT_EQ(S_OK, store->GetCount(&count));
  EXPECT_EQ(1u, count);
  UniquePropVariant value;
  ASSERT_EQ(S_OK, store->GetValue(kFormFactorKey, value.get()));
  EXPECT_EQ(VT_UI4, (*value).vt);
}

// A registry that keeps answering ERROR_MORE_DATA for a value (a name past the limit, data that
// keep growing) ends the store's read with that error; it is not read again for ever.
TEST_F(AudioServiceTest, APropertyValueThatNeverFitsEndsTheReadInsteadOfRetrying) {
#ifdef OSTREL_PLATFORM_MODEL
  const String id = machine.AddRenderEndpoint(kGuidA);
  ASSERT_TRUE(machine.SetEndpointProperty(id, kFormFactorKey, 3));
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(S_OK, enumerator->GetDevice(id.c_str(), device.put()));

  model::FailAll("RegEnumValueW", ERROR_MORE_DATA);
  const long calls_before = model::CallCount("RegEnumValueW");
  std::future<HRESULT> opened = std::async(std::launch::async, [&] {
    ComPtr<IPropertyStore> store;
    return device->OpenPropertyStore(STGM_READ, store.put());
  });
  const bool ended = opened.wait_for(kPatience) == std::future_status::ready;
  // A read that still goes on is let go, so that the test can end.
  model::ClearFaults();
  ASSERT_TRUE(ended) << "the store is still reading after " << kPatience.count() << " ms";
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), opened.get());
  EXPECT_LE(model::CallCount("RegEnumValueW") - calls_before, 4);

  ComPtr<IPropertyStore> store;
  EXPECT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
#else
  GTEST_SKIP() << "only the model can make the registry answer ERROR_MORE_DATA for ever";
#endif
}

TEST_F(AudioServiceTest, SetEndpointPropertyWritesTheValueNameWindowsUses) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  ASSERT_TRUE(machine.SetEndpointProperty(id, kTestKey, 42));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, Properties(kGuidA).c_str(), 0,
                                         KEY_QUERY_VALUE | ostrel_testing::kNativeView, &key));
  WCHAR name[80];
  DWORD chars = 80, type = 0, value = 0, bytes = sizeof(value);
  EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(key, 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                         &bytes));
  RegCloseKey(key);
  EXPECT_EQ("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9},7", Narrow(String(name, chars)));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(42u, value);
}

// ---- Defaults --------------------------------------------------------------------------------

TEST_F(AudioServiceTest, DefaultsPerFlowAndRoleAreIndependent) {
  const String a = machine.AddRenderEndpoint(kGuidA);
  const String b = machine.AddRenderEndpoint(kGuidB);
  const String d = machine.AddCaptureEndpoint(kGuidD);
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eConsole, a));
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eMultimedia, b));
  ASSERT_TRUE(machine.SetDefaultEndpoint(eCapture, eCommunications, d));
  // A capture endpoint cannot be a render default.
  EXPECT_FALSE(machine.SetDefaultEndpoint(eRender, eCommunications, d));

  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  auto check = [&](const String (&expected)[2][3]) {
    for (int flow = eRender; flow <= eCapture; ++flow) {
      for (int role = eConsole; role <= eCommunications; ++role) {
        SCOPED_TRACE(testing::Message() << "flow " << flow << " role " << role);
        IMMDevice* device = reinterpret_cast<IMMDevice*>(static_cast<uintptr_t>(0xdeadbeef));
        HRESULT result = enumerator->GetDefaultAudioEndpoint(static_cast<EDataFlow>(flow),
                                                              static_cast<ERole>(role), &device);
        const String& wanted = expected[flow][role];
        if (wanted.empty()) {
          EXPECT_EQ(E_NOTFOUND, result);
          EXPECT_EQ(nullptr, device);
        } else {
          ASSERT_EQ(S_OK, result);
          ASSERT_NE(nullptr, device);
          EXPECT_EQ(Narrow(wanted), Narrow(IdOf(device)));
          device->Release();
        }
      }
    }
  };
  const String none;
  const String first[2][3] = {{a, b, none}, {none, none, d}};
  check(first);

  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eConsole, none));
  ASSERT_TRUE(machine.SetDefaultEndpoint(eCapture, eConsole, d));
  const String second[2][3] = {{none, b, none}, {d, none, d}};
  check(second);

  // A default that is not active is not reported.
  ASSERT_TRUE(machine.SetEndpointState(b, DEVICE_STATE_UNPLUGGED));
  const String third[2][3] = {{none, none, none}, {d, none, d}};
  check(third);
}

// ---- Notifications ---------------------------------------------------------------------------

TEST_F(AudioServiceTest, EachChangeIsNotifiedInOrderOnTheServicesThread) {
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  RecordingClient client;
  ASSERT_EQ(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));

  const String a = machine.AddRenderEndpoint(kGuidA, DEVICE_STATE_ACTIVE, /*notify=*/true);
  const String silent = machine.AddRenderEndpoint(kGuidB);  // no notification asked for
  ASSERT_TRUE(machine.SetEndpointState(a, DEVICE_STATE_UNPLUGGED));
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eMultimedia, a));
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eConsole, String()));
  ASSERT_TRUE(machine.SetEndpointProperty(a, kTestKey, 5));
  ASSERT_TRUE(machine.RemoveEndpoint(a));  // also clears the multimedia default
  ASSERT_TRUE(machine.WaitForNotifications());
  ASSERT_TRUE(client.WaitForCount(7));
  ASSERT_EQ(S_OK, enumerator->UnregisterEndpointNotificationCallback(&client));

  std::vector<Received> calls = client.Calls();
  ASSERT_EQ(7u, calls.size());
  EXPECT_EQ("OnDeviceAdded", calls[0].kind);
  EXPECT_EQ("OnDeviceStateChanged", calls[1].kind);
  EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_UNPLUGGED), calls[1].state);
  EXPECT_EQ("OnDefaultDeviceChanged", calls[2].kind);
  EXPECT_EQ(eRender, calls[2].flow);
  EXPECT_EQ(eMultimedia, calls[2].role);
  EXPECT_EQ("OnDefaultDeviceChanged", calls[3].kind);
  EXPECT_EQ(eConsole, calls[3].role);
  EXPECT_FALSE(calls[3].id.has_value()) << "no default left: a null id";
  EXPECT_EQ("OnPropertyValueChanged", calls[4].kind);
  EXPECT_TRUE(SameKey(kTestKey, calls[4].key));
  EXPECT_EQ("OnDeviceRemoved", calls[5].kind);
  EXPECT_EQ("OnDefaultDeviceChanged", calls[6].kind);
  EXPECT_EQ(eMultimedia, calls[6].role);
  EXPECT_FALSE(calls[6].id.has_value());
  for (size_t i : {0, 1, 2, 4, 5}) {
    ASSERT_TRUE(calls[i].id.has_value()) << i;
    EXPECT_EQ(Narrow(a), Narrow(*calls[i].id)) << i;
  }
  const DWORD self = GetCurrentThreadId();
  for (const Received& call : calls) {
    EXPECT_NE(self, call.thread) << call.kind;
    EXPECT_EQ(calls[0].thread, call.thread) << call.kind << ": one notification thread";
  }
  (void)silent;
}

TEST_F(AudioServiceTest, EveryRegisteredClientHearsAndUnregisteredOnesDoNot) {
  ComPtr<IMMDeviceEnumerator> first = Enumerator();
  ComPtr<IMMDeviceEnumerator> second = Enumerator();
  ASSERT_TRUE(first && second);
  RecordingClient one, two;
  ASSERT_EQ(S_OK, first->RegisterEndpointNotificationCallback(&one));
  ASSERT_EQ(S_OK, second->RegisterEndpointNotificationCallback(&two));
  machine.AddRenderEndpoint(kGuidA, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  // A registration is the client's, whichever enumerator made it.
  ASSERT_EQ(S_OK, second->UnregisterEndpointNotificationCallback(&one));
  machine.AddRenderEndpoint(kGuidB, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  ASSERT_EQ(S_OK, first->UnregisterEndpointNotificationCallback(&two));
  machine.AddRenderEndpoint(kGuidC, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());

  EXPECT_EQ(1u, one.Calls().size());
  EXPECT_EQ(2u, two.Calls().size());
}

TEST_F(AudioServiceTest, NoCallAfterUnregisterHasReturnedEvenWithACallInFlight) {
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  RecordingClient client;
  Gate entered, release;
  std::atomic<bool> in_callback{false};
  std::atomic<int> calls_after_unregister{0};
  std::atomic<bool> unregistered{false};
  client.hook = [&](const Received& call) {
    if (unregistered) ++calls_after_unregister;
    if (call.kind != "OnDeviceAdded") return;
    in_callback = true;
    entered.Open();
    release.Wait();  // blocks the notification thread until the test lets it go
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in_callback = false;
  };
  ASSERT_EQ(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));
  machine.AddRenderEndpoint(kGuidA, DEVICE_STATE_ACTIVE, true);
  const String b = machine.AddRenderEndpoint(kGuidB);
  machine.SetEndpointState(b, DEVICE_STATE_DISABLED);  // queued behind the blocked call
  ASSERT_TRUE(entered.Wait());

  std::atomic<bool> returned{false};
  std::atomic<bool> callback_running_at_return{true};
  HRESULT unregister_result = E_FAIL;
  std::thread other([&] {
    unregister_result = enumerator->UnregisterEndpointNotificationCallback(&client);
    callback_running_at_return = in_callback.load();
    unregistered = true;
    returned = true;
  });
  // The unregistration must wait for the call in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "Unregister returned while its client was still being called";
  release.Open();
  other.join();
  EXPECT_EQ(S_OK, unregister_result);
  EXPECT_FALSE(callback_running_at_return);

  machine.SetEndpointState(b, DEVICE_STATE_ACTIVE);
  machine.AddRenderEndpoint(kGuidC, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(0, calls_after_unregister.load());
  EXPECT_EQ(1u, client.Calls().size()) << "the queued state change was for an unregistered client";
}

// Windows makes a registration and an unregistration wait for the notification in progress, so
// from inside one either waits for itself. The service refuses both there and says so, so that a
// client that makes them fails its test instead of hanging it; the client stays registered.
TEST_F(AudioServiceTest, RegistrationChangesFromInsideACallbackAreRefusedLoudly) {
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  RecordingClient client;
  RecordingClient other;
  std::atomic<HRESULT> unregistered{S_OK};
  std::atomic<HRESULT> registered{S_OK};
  std::atomic<bool> once{false};
  client.hook = [&](const Received&) {
    if (once.exchange(true)) return;
    unregistered = enumerator->UnregisterEndpointNotificationCallback(&client);
    registered = enumerator->RegisterEndpointNotificationCallback(&other);
  };
#ifdef OSTREL_PLATFORM_MODEL
  std::mutex lock;
  std::vector<std::string> complaints;
  model::SetUnsupportedHandler([&](const std::string& message) {
    std::lock_guard<std::mutex> hold(lock);
    complaints.push_back(message);
  });
#endif
  ASSERT_EQ(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));
  machine.AddRenderEndpoint(kGuidA, DEVICE_STATE_ACTIVE, true);
  machine.AddRenderEndpoint(kGuidB, DEVICE_STATE_ACTIVE, true);
  ASSERT_TRUE(machine.WaitForNotifications());
  EXPECT_EQ(E_UNEXPECTED, unregistered.load());
  EXPECT_EQ(E_UNEXPECTED, registered.load());
  EXPECT_EQ(2, machine.TakeAudioProblems());
#ifdef OSTREL_PLATFORM_MODEL
  model::SetUnsupportedHandler(nullptr);
  EXPECT_EQ(2u, complaints.size());
#endif
  // Neither call changed anything: the client was told of both arrivals, the other of none.
  EXPECT_EQ(2u, client.Calls().size());
  EXPECT_TRUE(other.Calls().empty());
  EXPECT_EQ(&client, machine.RegisteredClient(0));
  EXPECT_EQ(nullptr, machine.RegisteredClient(1));
  EXPECT_EQ(S_OK, enumerator->UnregisterEndpointNotificationCallback(&client));
}

// ---- Fault injection -------------------------------------------------------------------------

TEST_F(AudioServiceTest, EachMethodFailsOnRequestAndThenWorksAgain) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  ASSERT_TRUE(machine.SetDefaultEndpoint(eRender, eConsole, id));
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ComPtr<IMMDevice> device;
  ASSERT_EQ(S_OK, enumerator->GetDevice(id.c_str(), device.put()));
  ComPtr<IMMDeviceCollection> devices;
  ASSERT_EQ(S_OK, enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.put()));
  ComPtr<IPropertyStore> store;
  ASSERT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
  RecordingClient client;

  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"IMMDeviceEnumerator::GetDevice",
       [&] { ComPtr<IMMDevice> d; return enumerator->GetDevice(id.c_str(), d.put()); }},
      {"IMMDeviceEnumerator::EnumAudioEndpoints",
       [&] { ComPtr<IMMDeviceCollection> c; return enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, c.put()); }},
      {"IMMDeviceEnumerator::GetDefaultAudioEndpoint",
       [&] { ComPtr<IMMDevice> d; return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, d.put()); }},
      {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
       [&] {
         HRESULT r = enumerator->RegisterEndpointNotificationCallback(&client);
         if (SUCCEEDED(r)) enumerator->UnregisterEndpointNotificationCallback(&client);
         return r;
       }},
      {"IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
       [&] {
         enumerator->RegisterEndpointNotificationCallback(&client);
         HRESULT r = enumerator->UnregisterEndpointNotificationCallback(&client);
         if (FAILED(r)) enumerator->UnregisterEndpointNotificationCallback(&client);
         return r;
       }},
      {"IMMDeviceCollection::GetCount", [&] { UINT n = 0; return devices->GetCount(&n); }},
      {"IMMDeviceCollection::Item", [&] { ComPtr<IMMDevice> d; return devices->Item(0, d.put()); }},
      {"IMMDevice::GetId", [&] { UniqueCoTaskMemString s; return device->GetId(s.put()); }},
      {"IMMDevice::GetState", [&] { DWORD s = 0; return device->GetState(&s); }},
      {"IMMDevice::OpenPropertyStore",
       [&] { ComPtr<IPropertyStore> s; return device->OpenPropertyStore(STGM_READ, s.put()); }},
      {"IPropertyStore::GetValue", [&] { UniquePropVariant v; return store->GetValue(kFormFactorKey, v.get()); }},
      {"IPropertyStore::GetCount", [&] { DWORD n = 0; return store->GetCount(&n); }},
      {"MMDeviceEnumerator::Create",
       [&] {
         ComPtr<IMMDeviceEnumerator> e;
         return CoCreateInstance(kDeviceEnumeratorClassId, nullptr, CLSCTX_ALL,
                                 kDeviceEnumeratorId, e.put_void());
       }},
  };
  const HRESULT kError = static_cast<HRESULT>(0x8007001FL);  // ERROR_GEN_FAILURE
  for (const Case& test : cases) {
    SCOPED_TRACE(test.method);
    EXPECT_EQ(S_OK, test.call());
    ASSERT_TRUE(machine.FailAudioMethod(test.method, 2, kError));
    EXPECT_EQ(S_OK, test.call()) << "the first call from now is not the one asked for";
    EXPECT_EQ(kError, test.call());
    EXPECT_EQ(S_OK, test.call()) << "only the one call fails";
  }
  EXPECT_FALSE(machine.FailAudioMethod("IMMDevice::NoSuchMethod", 1, kError));
}

TEST_F(AudioServiceTest, AFailedCallLeavesItsOutParameterNullAndEveryCallCanFail) {
  const String id = machine.AddRenderEndpoint(kGuidA);
  ComPtr<IMMDeviceEnumerator> enumerator = Enumerator();
  ASSERT_TRUE(enumerator);
  ASSERT_TRUE(machine.FailAudioMethod("IMMDeviceEnumerator::GetDevice", 0, E_OUTOFMEMORY));
  for (int i = 0; i < 3; ++i) {
    IMMDevice* device = reinterpret_cast<IMMDevice*>(static_cast<uintptr_t>(0xdeadbeef));
    EXPECT_EQ(E_OUTOFMEMORY, enumerator->GetDevice(id.c_str(), &device));
    EXPECT_EQ(nullptr, device);
  }
  // The other methods are not touched.
  std::vector<String> ids = Enumerate(eRender, DEVICE_STATE_ACTIVE);
  EXPECT_EQ(1u, ids.size());
}

}  // namespace
}  // namespace ostrel_tests
