// Whether the machine's render endpoints carry a codec vendor's id, with the answers cached: the
// library's own object behind AudioSupport's vendor test, which the service's form-factor query
// and its headset watcher ask too.
#pragma once

#include <map>
#include <memory>

#include "ostrel/Text.h"
#include "platform/sync.h"

namespace Ostrel {

// Threads: IsVendorID may be called from several threads at once; the cache is guarded by a lock
// that is never held while the registry is read. Dispose must not run while a query does.
class VendorIdCache {
 public:
  VendorIdCache();
  VendorIdCache(const VendorIdCache&) = delete;
  VendorIdCache& operator=(const VendorIdCache&) = delete;

  // Whether any render endpoint carries `vendor_id` (for example "VEN_14F1") in one of its plain
  // string device properties. The answer is kept for the pair (path, vendor id), both compared
  // with letter case, for the life of the cache; the path only names the entry. False after
  // Dispose, without a look at the registry. Throws what an allocation throws.
  bool IsVendorID(const String& apo_reg_path, const String& vendor_id);

  // Drops the answers; a second call does nothing more.
  void Dispose();

 private:
  using VendorAnswers = std::map<String, bool>;
  std::unique_ptr<std::map<String, VendorAnswers>> vendor_id_map;
  Lock m_VendorIdLock;
};

}  // namespace Ostrel
