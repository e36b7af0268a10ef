// What the two fake COM servers (the audio service, testing/audio/, and the fake APO component,
// testing/apo/) share: the reference-counted base of the objects they hand out, with the count a
// test reads to see that everything came back, and the class factory that DllGetClassObject
// hands to COM on Windows. Header-only, so that it builds into the model's test library and into
// each server DLL alike.
//
// Threading: objects may be made, referenced and released on any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "common/owners.h"
#include "platform/win32.h"
#include "testing/text.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_testing {

// A server's complaint about a call it does not implement or a test's misuse of it, as
// "<server>: <message>": on the model the model's own complaint about an unsupported call, which
// the tests see; on Windows a line on stderr.
inline void ReportServerProblem(const char* server, const std::string& message) {
#ifdef OSTREL_PLATFORM_MODEL
  model::Unsupported(std::string(server) + ": " + message);
#else
  std::fprintf(stderr, "%s: %s\n", server, message.c_str());
#endif
}

// What a server counts of what it handed out since its last reset: its live objects, or the
// references it handed out and did not get back. A reset starts a new generation; objects of
// an earlier one belong to an earlier test and no longer move the count, so that one test's leak
// cannot spoil the next test's accounting.
class ObjectCount {
 public:
  enum Counted { kObjects, kReferences };
  explicit ObjectCount(Counted counted) : m_Counted(counted) {}
  ObjectCount(const ObjectCount&) = delete;
  ObjectCount& operator=(const ObjectCount&) = delete;

  long Now() const { return m_Count.load(); }
  // Starts a new generation with nothing counted.
  void Restart() {
    ++m_Generation;
    m_Count = 0;
  }

 private:
  friend class RefCounted;
  const Counted m_Counted;
  std::atomic<unsigned> m_Generation{0};
  std::atomic<long> m_Count{0};
};

// The base of every object a fake server hands out: made with one reference, deleted at its last
// release, and counted in its server's ObjectCount while it lives (kObjects) or for each
// reference out (kReferences, the first one included). On the model each object is also one of
// the COM objects that the model's accounting counts.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 protected:
  explicit RefCounted(ObjectCount& count) : m_Count(count), m_Generation(count.m_Generation.load()) {
    Count(+1);
#ifdef OSTREL_PLATFORM_MODEL
    model::ObjectCreated();
#endif
  }
  virtual ~RefCounted() {
    if (!IsCurrent()) return;
    if (m_Count.m_Counted == ObjectCount::kObjects) Count(-1);
#ifdef OSTREL_PLATFORM_MODEL
    model::ObjectDestroyed();
#endif
  }

  ULONG AddReference() {
    if (m_Count.m_Counted == ObjectCount::kReferences) Count(+1);
    return ++m_References;
  }
  ULONG ReleaseReference() {
    if (m_Count.m_Counted == ObjectCount::kReferences) Count(-1);
    const ULONG left = --m_References;
    if (left == 0) delete this;
    return left;
  }

 private:
  bool IsCurrent() const { return m_Generation == m_Count.m_Generation.load(); }
  void Count(long delta) {
    if (IsCurrent()) m_Count.m_Count += delta;
  }

  ObjectCount& m_Count;
  const unsigned m_Generation;
  std::atomic<ULONG> m_References{1};
};

// An object of one interface over IUnknown.
template <typename Interface>
class ComObject : public Interface, protected RefCounted {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, m_Iid)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

 protected:
  // `iid` is the interface's id, which must outlive the object (a constant).
  ComObject(const IID& iid, ObjectCount& count) : RefCounted(count), m_Iid(iid) {}

 private:
  const IID& m_Iid;
};

// The class factory of a server's one class, made by `Create(iid, object)`. COM may keep a
// factory as long as it likes, so it is one static object whose references are not the test's
// business: they are not counted, and the factory never goes.
template <HRESULT (*Create)(REFIID, void**)>
class ClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Create(iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// What a server's DllGetClassObject answers: the factory of `served` when COM asks for that
// class, made by `Create`.
template <HRESULT (*Create)(REFIID, void**)>
HRESULT GetClassObject(REFCLSID asked, REFCLSID served, REFIID iid, void** object) {
  static ClassFactory<Create> factory;
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualGUID(asked, served)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

#ifdef _WIN32
// Registers the DLL `server` (a full path) as the in-process server, for every apartment, of the
// class whose key under HKEY_CLASSES_ROOT is `class_key` ("CLSID\{...}"). In the process's own
// registry view: the fake servers are 32-bit DLLs, as the test process that loads them.
inline bool RegisterInprocServer(const std::basic_string<WCHAR>& class_key, const std::basic_string<WCHAR>& server) {
  Ostrel::UniqueKey key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (class_key + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return false;
  const std::vector<BYTE> path = TextBytes(server);
  const std::vector<BYTE> model = TextBytes(L"Both");
  return RegSetValueExW(key.get(), nullptr, 0, REG_SZ, path.data(), static_cast<DWORD>(path.size())) ==
             ERROR_SUCCESS &&
         RegSetValueExW(key.get(), L"ThreadingModel", 0, REG_SZ, model.data(), static_cast<DWORD>(model.size())) ==
             ERROR_SUCCESS;
}
#endif

}  // namespace ostrel_testing
