// The endpoint query helper behind the C interface's ostrel_support: questions about the
// machine's render endpoints, answered from the registry.
#pragma once

#include <memory>

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"
#include "query/vendor_id_cache.h"

namespace Ostrel::detail {

// Reads only; writes nothing. Each object is independent of the others.
//
// Threads: IsVendorID may be called from several threads at once; its cache is guarded by a lock
// that is never held while the registry is read. The other queries keep no state. Dispose must
// not run while a query on the same object does. GetEndpointFormFactor uses COM as the calling
// thread has it and does not initialise COM itself. No operation lets an exception out.
class AudioSupport {
 public:
  AudioSupport();
  ~AudioSupport();
  AudioSupport(const AudioSupport&) = delete;
  AudioSupport& operator=(const AudioSupport&) = delete;

  // The render endpoint GUID in braces whose APO settings path equals `apo_reg_path` without
  // regard to letter case, as the registry compares names (the same in every locale), or empty
  // text. The first endpoint in registry order wins.
  String GetEndpointGuidFromAPOEndpoint(const String& apo_reg_path);

  // Whether any render endpoint carries `vendor_id` (for example "VEN_14F1") in one of its plain
  // string device properties. The answer is cached for the pair (path, vendor id) for the life of
  // the object; the path only names the cache entry. After Dispose the answer is false.
  bool IsVendorID(const String& apo_reg_path, const String& vendor_id);

  // The form factor of the endpoint whose Core Audio id is `device_id`, or kFF_NumFormFactors
  // when it cannot be decided. Works after Dispose too.
  FormFactor GetEndpointFormFactor(const String& device_id);

  // Drops the cache. A second call, and the destruction afterwards, do nothing more.
  void Dispose();

 private:
  // The vendor-id cache is all the state the helper has.
  std::unique_ptr<VendorIdCache> m_VendorIds;
};

}  // namespace Ostrel::detail
