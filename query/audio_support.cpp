// The endpoint query helper: APO settings path to endpoint GUID, and the vendor-id test with its
// cache.
#include "ostrel/AudioSupport.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/endpoints.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/registry.h"
#include "common/text.h"
#include "query/form_factor.h"

namespace Ostrel {
namespace {

// The endpoint's APO settings path: its own property, or the APO's default place for it.
String ApoSettingsPathOf(HKEY properties, const String& endpoint_guid) {
  String path;
  if (ReadString(properties, kApoSettingsPathValue, path)) return path;
  return kApoRootPrefix + endpoint_guid;
}

// Whether one of the key's REG_SZ values holds `vendor_id`, case ignored. Other string types are
// passed over on purpose: hardware ids are plain strings.
bool HasVendorIdValue(HKEY properties, const String& vendor_id) {
  // Value names are at most 16383 characters; data of any size is fetched in full.
  std::basic_string<WCHAR> name(16384, WCHAR());
  std::vector<BYTE> data(1024);
  for (DWORD index = 0;;) {
    DWORD name_chars = static_cast<DWORD>(name.size());
    DWORD type = REG_NONE;
    DWORD data_size = static_cast<DWORD>(data.size());
    LSTATUS status = RegEnumValueW(properties, index, &name[0], &name_chars, nullptr, &type,
                                   data.data(), &data_size);
    if (status == ERROR_MORE_DATA) {
      // Only the data can be too big for its buffer here; grow it and read the same value again.
      if (data_size <= data.size()) return false;
      data.resize(data_size);
      continue;
    }
    if (status != ERROR_SUCCESS) return false;
    if (type == REG_SZ && ContainsIgnoreCaseInvariant(TextFromData(data.data(), data_size), vendor_id))
      return true;
    ++index;
  }
}

// The name of the first render endpoint, in registry order, whose "Properties" key `matches`;
// empty text when none does or the list cannot be read. Endpoints whose key cannot be opened are
// passed over.
template <typename Match>
String FirstEndpointWhoseProperties(Match matches) {
  UniqueKey list =
      OpenAudioStackKey(HKEY_LOCAL_MACHINE, kRenderListKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (!list) return String();
  for (const String& endpoint : SubKeyNames(list.get())) {
    UniqueKey properties = OpenAudioStackKey(list.get(), endpoint + kPropertiesSubkey, KEY_QUERY_VALUE);
    if (properties && matches(properties.get(), endpoint)) return endpoint;
  }
  return String();
}

}  // namespace

// The cache, and the lock that guards every access to it; the scan runs without the lock.
class AudioSupport::Impl {
 public:
  Impl() : vendor_id_map(std::make_unique<std::map<String, VendorAnswers>>()) {}

  // The answer for the pair, scanning the render endpoints on its first query.
  bool IsVendorID(const String& apo_reg_path, const String& vendor_id) {
    {
      std::lock_guard<std::mutex> lock(m_VendorIdLock);
      if (!vendor_id_map) return false;  // released: answer without touching anything
      VendorAnswers& answers = (*vendor_id_map)[apo_reg_path];
      auto known = answers.find(vendor_id);
      if (known != answers.end()) return known->second;
    }

    // The scan runs without the lock, so that a slow registry never holds up the other thread.
    bool answer = !FirstEndpointWhoseProperties([&](HKEY properties, const String&) {
                     return HasVendorIdValue(properties, vendor_id);
                   }).empty();

    std::lock_guard<std::mutex> lock(m_VendorIdLock);
    if (vendor_id_map) (*vendor_id_map)[apo_reg_path][vendor_id] = answer;
    return answer;
  }

  void Dispose() {
    std::lock_guard<std::mutex> lock(m_VendorIdLock);
    vendor_id_map.reset();
  }

 private:
  using VendorAnswers = std::map<String, bool>;
  std::unique_ptr<std::map<String, VendorAnswers>> vendor_id_map;
  std::mutex m_VendorIdLock;
};

// Without memory for the cache the object works as one whose cache is gone: the vendor test
// answers false.
AudioSupport::AudioSupport() {
  NothingOnThrow([&] { m_Impl = std::make_unique<Impl>(); });
}

AudioSupport::~AudioSupport() { Dispose(); }

void AudioSupport::Dispose() {
  if (m_Impl) m_Impl->Dispose();
}

String AudioSupport::GetEndpointGuidFromAPOEndpoint(const String& apo_reg_path) {
  return NeutralOnThrow(String(), [&] {
    return FirstEndpointWhoseProperties([&](HKEY properties, const String& endpoint) {
      return EqualsIgnoreCaseOrdinal(ApoSettingsPathOf(properties, endpoint), apo_reg_path);
    });
  });
}

// A failed allocation ends the test with false and caches nothing new.
bool AudioSupport::IsVendorID(const String& apo_reg_path, const String& vendor_id) {
  return NeutralOnThrow(false, [&] { return m_Impl && m_Impl->IsVendorID(apo_reg_path, vendor_id); });
}

FormFactor AudioSupport::GetEndpointFormFactor(const String& device_id) {
  return NeutralOnThrow(kFF_NumFormFactors, [&] { return DeviceFormFactor(device_id); });
}

}  // namespace Ostrel
