// The model's COM runtime: per-thread initialisation, the class table behind CoCreateInstance,
// task memory, BSTRs and the clearing of property variants.
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/model/internal.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace model {
namespace {

// Each Reset() starts a new generation. What a thread or an allocation remembers from an
// earlier generation belongs to a machine that no longer exists: a thread's COM initialisation
// is forgotten, and freeing an old block frees its memory without moving the new counters.
std::atomic<unsigned> g_Generation{1};

// ---- Per-thread initialisation -------------------------------------------------------------

struct ThreadApartment {
  unsigned generation = 0;
  long initializations = 0;  // successful CoInitialize(Ex) calls not yet balanced
  DWORD kind = COINIT_MULTITHREADED;
};

thread_local ThreadApartment t_Apartment;

ThreadApartment& CurrentApartment() {
  unsigned generation = g_Generation.load();
  if (t_Apartment.generation != generation) t_Apartment = ThreadApartment{generation, 0, COINIT_MULTITHREADED};
  return t_Apartment;
}

HRESULT Initialize(const char* function, LPVOID reserved, DWORD co_init) {
  if (reserved != nullptr) return E_INVALIDARG;
  // The other two flags change nothing in a model without OLE 1 and without memory tuning.
  if (co_init & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY)) {
    Unsupported(std::string(function) + ": COINIT flags " + std::to_string(co_init));
    return E_INVALIDARG;
  }
  DWORD kind = co_init & COINIT_APARTMENTTHREADED;
  ThreadApartment& apartment = CurrentApartment();
  if (apartment.initializations > 0) {
    // A thread keeps the apartment kind of its first initialisation until it is balanced;
    // asking for the other kind fails and must not be balanced by a CoUninitialize.
    if (apartment.kind != kind) return RPC_E_CHANGED_MODE;
    ++apartment.initializations;
    return S_FALSE;
  }
  apartment.initializations = 1;
  apartment.kind = kind;
  ++internal::GetCounters().com_initialized_threads;
  return S_OK;
}

// ---- Class table ---------------------------------------------------------------------------

using GuidBytes = std::array<unsigned char, sizeof(GUID)>;

GuidBytes BytesOf(REFGUID guid) {
  GuidBytes bytes;
  std::memcpy(bytes.data(), &guid, sizeof(GUID));
  return bytes;
}

struct RegisteredClass {
  DWORD class_context = 0;
  ClassFactoryFunction create;
};

// ---- Tracked allocations -------------------------------------------------------------------

// Blocks handed out by CoTaskMemAlloc and strings by SysAllocString*, each with the generation
// that made it. Freeing something the model never handed out is reported instead of corrupting
// the heap, as a debug heap on Windows would.
struct ComRuntime {
  std::mutex mutex;
  std::map<GuidBytes, RegisteredClass> classes;
  std::unordered_map<void*, unsigned> task_blocks;
  std::unordered_map<void*, unsigned> bstrs;  // keyed by the allocation, the prefix's address
};

ComRuntime& Runtime() {
  static ComRuntime runtime;
  return runtime;
}

const bool g_ResetRegistered = [] {
  internal::OnReset([] {
    ComRuntime& runtime = Runtime();
    std::lock_guard<std::mutex> lock(runtime.mutex);
    runtime.classes.clear();
    ++g_Generation;
  });
  return true;
}();

// A BSTR is preceded by its length in bytes (without the terminating null) as a 32-bit value; the
// pointer that callers hold is the first character.
constexpr size_t kBstrPrefix = sizeof(uint32_t);
constexpr UINT kMaxBstrChars = 0x7FFFFFF0u / sizeof(OLECHAR);

unsigned char* BstrAllocation(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kBstrPrefix; }

// The freeing itself, shared by the public functions and by PropVariantClear, which on Windows
// does not go through them either: a test that counts the library's own frees sees only those.
void FreeTaskBlock(void* block) {
  if (block == nullptr) return;
  ComRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  auto found = runtime.task_blocks.find(block);
  if (found == runtime.task_blocks.end()) {
    Unsupported("CoTaskMemFree of a block that CoTaskMemAlloc did not hand out (or freed twice)");
    return;
  }
  if (found->second == g_Generation.load()) --internal::GetCounters().cotaskmem_blocks;
  runtime.task_blocks.erase(found);
  std::free(block);
}

void FreeBstr(BSTR text) {
  if (text == nullptr) return;
  unsigned char* allocation = BstrAllocation(text);
  ComRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  auto found = runtime.bstrs.find(allocation);
  if (found == runtime.bstrs.end()) {
    Unsupported("SysFreeString of a string that SysAllocString did not hand out (or freed twice)");
    return;
  }
  if (found->second == g_Generation.load()) --internal::GetCounters().bstrs;
  runtime.bstrs.erase(found);
  std::free(allocation);
}

// Functions that cannot fail on Windows still count their calls; a fault aimed at one of them is
// a mistake in the test, reported rather than silently honoured.
void FaultOnInfallible(const char* function) {
  int32_t error = 0;
  if (internal::Fault(function, &error))
    Unsupported(std::string(function) + " cannot fail; the fault injected on it is ignored");
}

}  // namespace

void RegisterClass(REFCLSID clsid, DWORD class_context, ClassFactoryFunction create) {
  ComRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  runtime.classes[BytesOf(clsid)] = RegisteredClass{class_context, std::move(create)};
}

void UnregisterClass(REFCLSID clsid) {
  ComRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  runtime.classes.erase(BytesOf(clsid));
}

}  // namespace model

using model::internal::Fault;
using model::internal::GetCounters;

HRESULT CoInitialize(LPVOID reserved) {
  int32_t error = 0;
  if (Fault("CoInitialize", &error)) return error;
  return model::Initialize("CoInitialize", reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) {
  int32_t error = 0;
  if (Fault("CoInitializeEx", &error)) return error;
  return model::Initialize("CoInitializeEx", reserved, co_init);
}

void CoUninitialize() {
  model::FaultOnInfallible("CoUninitialize");
  model::ThreadApartment& apartment = model::CurrentApartment();
  // An unbalanced CoUninitialize is ignored, as on Windows.
  if (apartment.initializations == 0) return;
  if (--apartment.initializations == 0) --GetCounters().com_initialized_threads;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD class_context, REFIID iid,
                         LPVOID* object) {
  int32_t error = 0;
  if (Fault("CoCreateInstance", &error)) {
    if (object) *object = nullptr;
    return error;
  }
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (model::CurrentApartment().initializations == 0) return CO_E_NOTINITIALIZED;
  // None of the model's classes can be aggregated.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  model::ClassFactoryFunction create;
  {
    model::ComRuntime& runtime = model::Runtime();
    std::lock_guard<std::mutex> lock(runtime.mutex);
    auto found = runtime.classes.find(model::BytesOf(clsid));
    if (found == runtime.classes.end() || (found->second.class_context & class_context) == 0)
      return REGDB_E_CLASSNOTREG;
    create = found->second.create;
  }
  // The factory runs without the table's lock: it may itself create objects of other classes.
  HRESULT result = create(iid, object);
  if (FAILED(result)) *object = nullptr;
  return result;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
  int32_t error = 0;
  if (Fault("CoTaskMemAlloc", &error)) return nullptr;
  // A zero-byte request still yields a distinct, freeable block.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  model::ComRuntime& runtime = model::Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  runtime.task_blocks[block] = model::g_Generation.load();
  ++GetCounters().cotaskmem_blocks;
  return block;
}

void CoTaskMemFree(LPVOID block) {
  model::FaultOnInfallible("CoTaskMemFree");
  model::FreeTaskBlock(block);
}

namespace {

BSTR AllocateBstr(const OLECHAR* text, UINT chars) {
  if (chars > model::kMaxBstrChars) return nullptr;
  size_t bytes = static_cast<size_t>(chars) * sizeof(OLECHAR);
  auto* allocation = static_cast<unsigned char*>(std::malloc(model::kBstrPrefix + bytes + sizeof(OLECHAR)));
  if (allocation == nullptr) return nullptr;
  uint32_t prefix = static_cast<uint32_t>(bytes);
  std::memcpy(allocation, &prefix, sizeof(prefix));
  BSTR result = reinterpret_cast<BSTR>(allocation + model::kBstrPrefix);
  // Without a source the characters are unspecified on Windows; the model gives zeros.
  if (text != nullptr) {
    std::memcpy(result, text, bytes);
  } else {
    std::memset(result, 0, bytes);
  }
  result[chars] = 0;
  model::ComRuntime& runtime = model::Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  runtime.bstrs[allocation] = model::g_Generation.load();
  ++GetCounters().bstrs;
  return result;
}

bool IsLiveBstr(BSTR text) {
  model::ComRuntime& runtime = model::Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  return runtime.bstrs.count(model::BstrAllocation(text)) != 0;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  int32_t error = 0;
  if (Fault("SysAllocString", &error)) return nullptr;
  if (text == nullptr) return nullptr;
  size_t chars = 0;
  while (text[chars] != 0) ++chars;
  if (chars > model::kMaxBstrChars) return nullptr;
  return AllocateBstr(text, static_cast<UINT>(chars));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  int32_t error = 0;
  if (Fault("SysAllocStringLen", &error)) return nullptr;
  return AllocateBstr(text, chars);
}

void SysFreeString(BSTR text) {
  model::FaultOnInfallible("SysFreeString");
  model::FreeBstr(text);
}

UINT SysStringLen(BSTR text) {
  model::FaultOnInfallible("SysStringLen");
  if (text == nullptr) return 0;
  if (!IsLiveBstr(text)) {
    model::Unsupported("SysStringLen of a string that SysAllocString did not hand out");
    return 0;
  }
  uint32_t bytes = 0;
  std::memcpy(&bytes, model::BstrAllocation(text), sizeof(bytes));
  return bytes / sizeof(OLECHAR);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  int32_t error = 0;
  if (Fault("PropVariantClear", &error)) return error;
  if (value == nullptr) return S_OK;
  switch (value->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_UI4:
    case VT_BOOL:
      break;
    case VT_LPWSTR:
      model::FreeTaskBlock(value->pwszVal);
      break;
    case VT_BSTR:
      model::FreeBstr(value->bstrVal);
      break;
    case VT_CLSID:
      model::FreeTaskBlock(value->puuid);
      break;
    case VT_BLOB:
      model::FreeTaskBlock(value->blob.pBlobData);
      break;
    default:
      // The variant is left as it is, so that nothing it may own is lost or freed wrongly.
      model::Unsupported("PropVariantClear of variant type " + std::to_string(value->vt));
      return E_NOTIMPL;
  }
  PropVariantInit(value);
  return S_OK;
}
