#include "query/vendor_id_cache.h"

#include "common/endpoints.h"
#include "common/registry.h"
#include "common/text.h"

namespace Ostrel {
namespace {

// Whether one of the key's REG_SZ values holds `vendor_id`, case ignored. Other string types are
// passed over on purpose: hardware ids are plain strings.
bool HasVendorIdValue(HKEY properties, const String& vendor_id) {
  // Value names are at most 16383 characters; data of any size is fetched in full.
  constexpr ValueWalk kWalk = {16384, 1024, true};
  return AnyValue(properties, kWalk, [&](DWORD type, const BYTE* data, DWORD bytes) {
    return type == REG_SZ && ContainsIgnoreCaseInvariant(TextFromData(data, bytes), vendor_id);
  });
}

}  // namespace

VendorIdCache::VendorIdCache() : vendor_id_map(std::make_unique<std::map<String, VendorAnswers>>()) {}

bool VendorIdCache::IsVendorID(const String& apo_reg_path, const String& vendor_id) {
  {
    LockGuard lock(m_VendorIdLock);
    if (!vendor_id_map) return false;  // released: answer without touching anything
    VendorAnswers& answers = (*vendor_id_map)[apo_reg_path];
    auto known = answers.find(vendor_id);
    if (known != answers.end()) return known->second;
  }

  // The scan runs without the lock, so that a slow registry never holds up the other thread.
  const bool answer = !FirstRenderEndpointWhoseProperties([&](HKEY properties, const String&) {
                         return HasVendorIdValue(properties, vendor_id);
                       }).empty();

  LockGuard lock(m_VendorIdLock);
  if (vendor_id_map) (*vendor_id_map)[apo_reg_path][vendor_id] = answer;
  return answer;
}

void VendorIdCache::Dispose() {
  LockGuard lock(m_VendorIdLock);
  vendor_id_map.reset();
}

}  // namespace Ostrel
