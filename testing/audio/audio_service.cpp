// The audio service's COM objects (device enumerator, device collection, device, property store),
// its shared state (defaults, registered clients, faults, object count), its notification thread
// and the control functions. Written against Win32 and COM only, so that the same source is a class
// in the model's class table and, on Windows, the in-process COM server ostrel_fake_audio.dll.
#include "testing/audio/audio_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/audio/audio_endpoints.h"
#include "testing/com_server.h"
#include "testing/names.h"
#include "testing/text.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace audio_service {
namespace {

using ostrel_testing::ComObject;
using ostrel_testing::ObjectCount;

// ---- Ids -------------------------------------------------------------------------------------

using ostrel_testing::names::kDeviceEnumeratorClassId;
using ostrel_testing::names::kDeviceEnumeratorId;
// The interfaces of what the enumerator hands out.
constexpr IID kIID_IMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
constexpr IID kIID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
constexpr IID kIID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

// ---- Faults ----------------------------------------------------------------------------------

const char* const kMethods[] = {
    "MMDeviceEnumerator::Create",
    "IMMDeviceEnumerator::EnumAudioEndpoints",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDeviceEnumerator::GetDevice",
    "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
    "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
    "IMMDeviceCollection::GetCount",
    "IMMDeviceCollection::Item",
    "IMMDevice::Activate",
    "IMMDevice::OpenPropertyStore",
    "IMMDevice::GetId",
    "IMMDevice::GetState",
    "IPropertyStore::GetCount",
    "IPropertyStore::GetAt",
    "IPropertyStore::GetValue",
    "IPropertyStore::SetValue",
    "IPropertyStore::Commit",
};

bool IsMethod(const char* name) {
  for (const char* method : kMethods)
    if (std::strcmp(method, name) == 0) return true;
  return false;
}

// Problems reported since the last reset, for the Windows build's fixture, which has no other way
// to hear of them (the model's complaint reaches the test directly).
std::atomic<long> g_Problems{0};

void ReportUnsupported(const std::string& message) {
  ++g_Problems;
  ostrel_testing::ReportServerProblem("audio service", message);
}

// The faults of the Windows build; the model keeps its own table for every name.
struct MethodFaults {
  long calls = 0;
  std::map<long, HRESULT> nth;  // call number -> error
  std::optional<HRESULT> every_call;
};

// ---- Notifications ---------------------------------------------------------------------------

struct Notification {
  enum Kind { kAdded, kRemoved, kStateChanged, kDefaultChanged, kPropertyChanged } kind = kAdded;
  String id;
  bool null_id = false;  // OnDefaultDeviceChanged when no device is left for the role
  DWORD state = 0;
  EDataFlow flow = eRender;
  ERole role = eConsole;
  PROPERTYKEY key{};
};

void Deliver(IMMNotificationClient* client, const Notification& note) {
  const WCHAR* id = note.null_id ? nullptr : note.id.c_str();
  switch (note.kind) {
    case Notification::kAdded:
      client->OnDeviceAdded(id);
      break;
    case Notification::kRemoved:
      client->OnDeviceRemoved(id);
      break;
    case Notification::kStateChanged:
      client->OnDeviceStateChanged(id, note.state);
      break;
    case Notification::kDefaultChanged:
      client->OnDefaultDeviceChanged(note.flow, note.role, id);
      break;
    case Notification::kPropertyChanged:
      client->OnPropertyValueChanged(id, note.key);
      break;
  }
}

// ---- The service's state ---------------------------------------------------------------------

struct Service {
  std::mutex mutex;  // guards everything below except the counters
  std::condition_variable wake;     // the notification thread: queue or stop changed
  std::condition_variable changed;  // waiters: a delivery ended or the queue drained

  std::optional<String> defaults[2][ERole_enum_count];  // [flow][role] -> device id
  std::vector<IMMNotificationClient*> clients;
  std::map<std::string, MethodFaults> faults;

  std::deque<Notification> queue;
  bool delivering = false;                      // a notification is being handed out
  IMMNotificationClient* in_call = nullptr;     // the client being called right now
  std::thread thread;
  std::thread::id thread_id;
  bool stop = false;

  // The service's COM objects alive now; AudioService_Reset starts the count afresh.
  ObjectCount objects{ObjectCount::kObjects};
};

// Never destroyed: objects may be released, and the thread may still run, during process exit.
Service& TheService() {
  static Service* const service = new Service;
  return *service;
}

bool ShouldFail(const char* method, HRESULT* error) {
#ifdef OSTREL_PLATFORM_MODEL
  int32_t code = 0;
  if (!model::ShouldFail(method, &code)) return false;
  *error = code;
  return true;
#else
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  auto found = service.faults.find(method);
  if (found == service.faults.end()) return false;
  MethodFaults& faults = found->second;
  long call = ++faults.calls;
  auto nth = faults.nth.find(call);
  if (nth != faults.nth.end()) {
    *error = nth->second;
    faults.nth.erase(nth);
    return true;
  }
  if (faults.every_call) {
    *error = *faults.every_call;
    return true;
  }
  return false;
#endif
}

// The notification thread. It reads the queue and the client list of the service, under the
// service's lock, and calls clients without the lock; it ends when `stop` is set, dropping what
// is still queued.
void NotificationThread() {
  Service& service = TheService();
  std::unique_lock<std::mutex> lock(service.mutex);
  for (;;) {
    service.wake.wait(lock, [&] { return service.stop || !service.queue.empty(); });
    if (service.stop) break;
    Notification note = std::move(service.queue.front());
    service.queue.pop_front();
    service.delivering = true;
    const std::vector<IMMNotificationClient*> targets = service.clients;
    for (IMMNotificationClient* client : targets) {
      // A client unregistered since the list was taken is not called.
      if (std::find(service.clients.begin(), service.clients.end(), client) == service.clients.end())
        continue;
      service.in_call = client;
      lock.unlock();
      Deliver(client, note);
      lock.lock();
      service.in_call = nullptr;
      service.changed.notify_all();
    }
    service.delivering = false;
    service.changed.notify_all();
  }
}

// Queues a notification when someone listens, starting the thread on first need.
void Post(Notification note) {
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  if (service.clients.empty()) return;
  service.queue.push_back(std::move(note));
  if (!service.thread.joinable()) {
    service.stop = false;
    service.thread = std::thread(NotificationThread);
    service.thread_id = service.thread.get_id();
  }
  service.wake.notify_all();
}

void StopThread() {
  Service& service = TheService();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    if (!service.thread.joinable()) return;
    if (service.thread_id == std::this_thread::get_id()) {
      ReportUnsupported("AudioService_Shutdown from inside a notification");
      return;
    }
    service.stop = true;
    service.queue.clear();
    thread = std::move(service.thread);
    service.wake.notify_all();
  }
  thread.join();
  std::lock_guard<std::mutex> lock(service.mutex);
  service.stop = false;
  service.delivering = false;
  service.thread_id = std::thread::id();
  service.changed.notify_all();
}

std::optional<String> DefaultFor(EDataFlow flow, ERole role) {
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  return service.defaults[flow][role];
}

HRESULT FromWin32(LSTATUS status) { return HRESULT_FROM_WIN32(static_cast<unsigned long>(status)); }

// ---- COM objects -----------------------------------------------------------------------------

// Every object the service hands out counts itself while it lives.
template <typename Interface>
class ServiceObject : public ComObject<Interface> {
 protected:
  explicit ServiceObject(const IID& iid) : ComObject<Interface>(iid, TheService().objects) {}
};

HRESULT CopyToTaskMemory(const String& text, LPWSTR* out) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

class PropertyStore final : public ServiceObject<IPropertyStore> {
 public:
  explicit PropertyStore(std::vector<PropertyValue> values)
      : ServiceObject(kIID_IPropertyStore), m_Values(std::move(values)) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    HRESULT error = S_OK;
    if (ShouldFail("IPropertyStore::GetCount", &error)) return error;
    if (count == nullptr) return E_POINTER;
    *count = static_cast<DWORD>(m_Values.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    HRESULT error = S_OK;
    if (ShouldFail("IPropertyStore::GetAt", &error)) return error;
    if (key == nullptr) return E_POINTER;
    if (index >= m_Values.size()) return E_INVALIDARG;
    *key = m_Values[index].key;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    PropVariantInit(value);
    HRESULT error = S_OK;
    if (ShouldFail("IPropertyStore::GetValue", &error)) return error;
    for (const PropertyValue& stored : m_Values)
      if (SamePropertyKey(stored.key, key)) return ToVariant(stored, value);
    return S_OK;  // an absent property reads as VT_EMPTY
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
    HRESULT error = S_OK;
    if (ShouldFail("IPropertyStore::SetValue", &error)) return error;
    return STG_E_ACCESSDENIED;  // stores are opened for reading only
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    HRESULT error = S_OK;
    if (ShouldFail("IPropertyStore::Commit", &error)) return error;
    return STG_E_ACCESSDENIED;
  }

 private:
  static HRESULT ToVariant(const PropertyValue& stored, PROPVARIANT* value) {
    switch (stored.type) {
      case REG_DWORD:
        if (stored.data.size() != sizeof(DWORD)) break;
        value->vt = VT_UI4;
        value->ulVal = static_cast<ULONG>(stored.data[0] | stored.data[1] << 8 | stored.data[2] << 16 |
                                          static_cast<ULONG>(stored.data[3]) << 24);
        return S_OK;
      case REG_SZ:
      case REG_EXPAND_SZ: {
        HRESULT result = CopyToTaskMemory(ostrel_testing::TextFromBytes(stored.data), &value->pwszVal);
        if (SUCCEEDED(result)) value->vt = VT_LPWSTR;
        return result;
      }
      case REG_BINARY: {
        BYTE* bytes = nullptr;
        if (!stored.data.empty()) {
          bytes = static_cast<BYTE*>(CoTaskMemAlloc(stored.data.size()));
          if (bytes == nullptr) return E_OUTOFMEMORY;
          std::memcpy(bytes, stored.data.data(), stored.data.size());
        }
        value->vt = VT_BLOB;
        value->blob.cbSize = static_cast<ULONG>(stored.data.size());
        value->blob.pBlobData = bytes;
        return S_OK;
      }
      default:
        break;
    }
    ReportUnsupported("IPropertyStore::GetValue of " + std::to_string(stored.data.size()) +
                      " bytes of registry type " + std::to_string(stored.type));
    return E_NOTIMPL;
  }

  const std::vector<PropertyValue> m_Values;
};

class Device final : public ServiceObject<IMMDevice> {
 public:
  explicit Device(Endpoint endpoint) : ServiceObject(kIID_IMMDevice), m_Endpoint(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void** object) override {
    HRESULT error = S_OK;
    if (ShouldFail("IMMDevice::Activate", &error)) return error;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    ReportUnsupported("IMMDevice::Activate: the service has no audio clients");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) override {
    if (properties != nullptr) *properties = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDevice::OpenPropertyStore", &error)) return error;
    if (properties == nullptr) return E_POINTER;
    if (access != STGM_READ && access != STGM_WRITE && access != STGM_READWRITE) return E_INVALIDARG;
    if (access != STGM_READ) {
      ReportUnsupported("IMMDevice::OpenPropertyStore for writing");
      return E_NOTIMPL;
    }
    std::vector<PropertyValue> values;
    LSTATUS status = ReadProperties(m_Endpoint, &values);
    if (status == ERROR_FILE_NOT_FOUND) return E_NOTFOUND;
    if (status != ERROR_SUCCESS) return FromWin32(status);
    *properties = new PropertyStore(std::move(values));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (id != nullptr) *id = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDevice::GetId", &error)) return error;
    if (id == nullptr) return E_POINTER;
    return CopyToTaskMemory(m_Endpoint.id, id);
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    HRESULT error = S_OK;
    if (ShouldFail("IMMDevice::GetState", &error)) return error;
    if (state == nullptr) return E_POINTER;
    *state = ReadState(m_Endpoint);
    return S_OK;
  }

 private:
  const Endpoint m_Endpoint;
};

class DeviceCollection final : public ServiceObject<IMMDeviceCollection> {
 public:
  explicit DeviceCollection(std::vector<Endpoint> endpoints)
      : ServiceObject(kIID_IMMDeviceCollection), m_Endpoints(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceCollection::GetCount", &error)) return error;
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(m_Endpoints.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (device != nullptr) *device = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceCollection::Item", &error)) return error;
    if (device == nullptr) return E_POINTER;
    if (index >= m_Endpoints.size()) return E_INVALIDARG;
    *device = new Device(m_Endpoints[index]);
    return S_OK;
  }

 private:
  const std::vector<Endpoint> m_Endpoints;  // the endpoints as they were when enumerated
};

// Far longer than any notification of a test takes, so that only a deadlock waits this long.
constexpr std::chrono::seconds kDeadlockPatience{10};

bool ValidFlow(int flow) { return flow == eRender || flow == eCapture; }
bool ValidRole(int role) { return role >= eConsole && role < ERole_enum_count; }

class DeviceEnumerator final : public ServiceObject<IMMDeviceEnumerator> {
 public:
  DeviceEnumerator() : ServiceObject(kDeviceEnumeratorId) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                               IMMDeviceCollection** devices) override {
    if (devices != nullptr) *devices = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceEnumerator::EnumAudioEndpoints", &error)) return error;
    if (devices == nullptr) return E_POINTER;
    if ((!ValidFlow(flow) && flow != eAll) || state_mask == 0 || (state_mask & ~DEVICE_STATEMASK_ALL) != 0)
      return E_INVALIDARG;
    std::vector<Endpoint> chosen;
    for (EDataFlow each : {eRender, eCapture}) {
      if (flow != eAll && flow != each) continue;
      std::vector<Endpoint> endpoints;
      LSTATUS status = ListEndpoints(each, &endpoints);
      if (status != ERROR_SUCCESS) return FromWin32(status);
      for (Endpoint& endpoint : endpoints)
        if ((ReadState(endpoint) & state_mask) != 0) chosen.push_back(std::move(endpoint));
    }
    *devices = new DeviceCollection(std::move(chosen));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                    IMMDevice** endpoint) override {
    if (endpoint != nullptr) *endpoint = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceEnumerator::GetDefaultAudioEndpoint", &error)) return error;
    if (endpoint == nullptr) return E_POINTER;
    if (!ValidFlow(flow) || !ValidRole(role)) return E_INVALIDARG;
    std::optional<String> id = DefaultFor(flow, role);
    if (!id) return E_NOTFOUND;
    std::optional<Endpoint> found = FindEndpoint(*id);
    if (!found || ReadState(*found) != DEVICE_STATE_ACTIVE) return E_NOTFOUND;
    *endpoint = new Device(std::move(*found));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (device != nullptr) *device = nullptr;
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceEnumerator::GetDevice", &error)) return error;
    if (id == nullptr || device == nullptr) return E_POINTER;
    std::optional<Endpoint> found = FindEndpoint(id);
    if (!found) return E_NOTFOUND;
    *device = new Device(std::move(*found));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", &error)) return error;
    if (client == nullptr) return E_POINTER;
    if (RefusedOnNotificationThread("RegisterEndpointNotificationCallback")) return E_UNEXPECTED;
    // No reference is taken: the caller owns its client and unregisters it before it goes.
    Service& service = TheService();
    std::lock_guard<std::mutex> lock(service.mutex);
    if (std::find(service.clients.begin(), service.clients.end(), client) == service.clients.end())
      service.clients.push_back(client);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    HRESULT error = S_OK;
    if (ShouldFail("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", &error)) return error;
    if (client == nullptr) return E_POINTER;
    if (RefusedOnNotificationThread("UnregisterEndpointNotificationCallback")) return E_UNEXPECTED;
    Service& service = TheService();
    std::unique_lock<std::mutex> lock(service.mutex);
    auto found = std::find(service.clients.begin(), service.clients.end(), client);
    if (found == service.clients.end()) return E_NOTFOUND;
    service.clients.erase(found);
    // A notification that does not end while its client is unregistered waits, one way or
    // another, for the unregistration: Windows would wait for good. The service reports it and
    // gives up instead, the client registered as before, so that the test fails rather than hang.
    if (!service.changed.wait_for(lock, kDeadlockPatience, [&] { return service.in_call != client; })) {
      service.clients.push_back(client);
      lock.unlock();
      ReportUnsupported("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback waited " +
                        std::to_string(kDeadlockPatience.count()) +
                        " s for its client's notification in progress, which waits for it: a deadlock on Windows");
      return E_UNEXPECTED;
    }
    return S_OK;
  }

 private:
  // Windows makes a registration and an unregistration wait for the notification in progress, so
  // either, made from inside a notification, waits for itself: Core Audio's documentation forbids
  // them there. The service says so loudly, and refuses the call, rather than hang the test.
  static bool RefusedOnNotificationThread(const char* method) {
    Service& service = TheService();
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      if (!service.thread.joinable() || service.thread_id != std::this_thread::get_id()) return false;
    }
    ReportUnsupported(std::string("IMMDeviceEnumerator::") + method +
                      " from inside a notification, where Windows deadlocks");
    return true;
  }
};

HRESULT CreateEnumerator(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  HRESULT error = S_OK;
  if (ShouldFail("MMDeviceEnumerator::Create", &error)) return error;
  auto* enumerator = new DeviceEnumerator;
  HRESULT result = enumerator->QueryInterface(iid, object);
  enumerator->Release();
  return result;
}

}  // namespace
}  // namespace audio_service

// ---- Control functions -----------------------------------------------------------------------

using namespace audio_service;

void AudioService_Reset() {
  StopThread();
  Service& service = TheService();
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    for (auto& flow : service.defaults)
      for (auto& role : flow) role.reset();
    service.clients.clear();
    service.queue.clear();
    service.faults.clear();
    service.in_call = nullptr;
    service.objects.Restart();
  }
  g_Problems = 0;
#ifdef OSTREL_PLATFORM_MODEL
  model::RegisterClass(kDeviceEnumeratorClassId, CLSCTX_ALL,
                       [](REFIID iid, void** object) { return CreateEnumerator(iid, object); });
#endif
}

int AudioService_AddEndpoint(int flow, const WCHAR* guid, DWORD state, int notify) {
  GUID parsed;
  if (!ValidFlow(flow) || guid == nullptr || !ParseGuid(guid, &parsed)) return 0;
  const auto data_flow = static_cast<EDataFlow>(flow);
  if (WriteEndpoint(data_flow, guid, state) != ERROR_SUCCESS) return 0;
  if (notify) {
    Notification note;
    note.kind = Notification::kAdded;
    note.id = MakeDeviceId(data_flow, guid);
    Post(std::move(note));
  }
  return 1;
}

int AudioService_AnnounceArrival(const WCHAR* device_id) {
  if (device_id == nullptr) return 0;
  Notification note;
  note.kind = Notification::kAdded;
  note.id = device_id;
  Post(std::move(note));
  return 1;
}

int AudioService_RemoveEndpoint(const WCHAR* device_id) {
  if (device_id == nullptr) return 0;
  std::optional<Endpoint> endpoint = FindEndpoint(device_id);
  if (!endpoint || DeleteEndpoint(*endpoint) != ERROR_SUCCESS) return 0;
  Notification removed;
  removed.kind = Notification::kRemoved;
  removed.id = endpoint->id;
  Post(removed);
  std::vector<ERole> cleared;
  {
    Service& service = TheService();
    std::lock_guard<std::mutex> lock(service.mutex);
    for (int role = eConsole; role < ERole_enum_count; ++role) {
      std::optional<String>& current = service.defaults[endpoint->flow][role];
      if (current && *current == endpoint->id) {
        current.reset();
        cleared.push_back(static_cast<ERole>(role));
      }
    }
  }
  for (ERole role : cleared) {
    Notification note;
    note.kind = Notification::kDefaultChanged;
    note.null_id = true;
    note.flow = endpoint->flow;
    note.role = role;
    Post(note);
  }
  return 1;
}

int AudioService_SetState(const WCHAR* device_id, DWORD state) {
  if (device_id == nullptr) return 0;
  std::optional<Endpoint> endpoint = FindEndpoint(device_id);
  if (!endpoint || WriteState(*endpoint, state) != ERROR_SUCCESS) return 0;
  Notification note;
  note.kind = Notification::kStateChanged;
  note.id = endpoint->id;
  note.state = state;
  Post(std::move(note));
  return 1;
}

int AudioService_SetDefault(int flow, int role, const WCHAR* device_id) {
  if (!ValidFlow(flow) || !ValidRole(role)) return 0;
  Notification note;
  note.kind = Notification::kDefaultChanged;
  note.flow = static_cast<EDataFlow>(flow);
  note.role = static_cast<ERole>(role);
  std::optional<String> id;
  if (device_id != nullptr && device_id[0] != 0) {
    std::optional<Endpoint> endpoint = FindEndpoint(device_id);
    if (!endpoint || endpoint->flow != flow) return 0;
    id = endpoint->id;
    note.id = endpoint->id;
  } else {
    note.null_id = true;
  }
  {
    Service& service = TheService();
    std::lock_guard<std::mutex> lock(service.mutex);
    service.defaults[flow][role] = id;
  }
  Post(std::move(note));
  return 1;
}

int AudioService_SetProperty(const WCHAR* device_id, const PROPERTYKEY* key, DWORD value) {
  if (device_id == nullptr || key == nullptr) return 0;
  std::optional<Endpoint> endpoint = FindEndpoint(device_id);
  if (!endpoint || WriteDwordProperty(*endpoint, *key, value) != ERROR_SUCCESS) return 0;
  Notification note;
  note.kind = Notification::kPropertyChanged;
  note.id = endpoint->id;
  note.key = *key;
  Post(std::move(note));
  return 1;
}

int AudioService_WaitIdle(DWORD timeout_ms) {
  Service& service = TheService();
  std::unique_lock<std::mutex> lock(service.mutex);
  if (service.thread.joinable() && service.thread_id == std::this_thread::get_id()) return 0;
  return service.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return service.queue.empty() && !service.delivering; })
             ? 1
             : 0;
}

int AudioService_Fail(const char* method, int n, LONG error) {
  if (method == nullptr || !IsMethod(method) || n < 0) return 0;
#ifdef OSTREL_PLATFORM_MODEL
  if (n == 0) {
    model::FailAll(method, error);
  } else {
    model::FailNth(method, n, error);
  }
#else
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  MethodFaults& faults = service.faults[method];
  if (n == 0) {
    faults.every_call = error;
  } else {
    faults.nth[faults.calls + n] = error;
  }
#endif
  return 1;
}

long AudioService_LiveObjects() { return TheService().objects.Now(); }

long AudioService_TakeProblems() { return g_Problems.exchange(0); }

void AudioService_Shutdown() { StopThread(); }

IMMNotificationClient* AudioService_RegisteredClient(int index) {
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  if (index < 0 || static_cast<size_t>(index) >= service.clients.size()) return nullptr;
  return service.clients[static_cast<size_t>(index)];
}

#if defined(_WIN32) && defined(OSTREL_COM_SERVER)
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                         LPVOID* object) {
  return ostrel_testing::GetClassObject<CreateEnumerator>(clsid, kDeviceEnumeratorClassId, iid, object);
}

// The control functions' state must outlive every user, so the server never unloads.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
#endif
