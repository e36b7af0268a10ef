// Questions about the machine's render endpoints, answered from the registry.
//
// Inline code over the C interface (ostrel/ostrel_c.h), compiled with the host's own compiler and
// C++ runtime: nothing of C++ crosses the library's boundary, so a host of any compiler uses it.
#pragma once

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"
#include "ostrel/detail/Texts.h"
#include "ostrel/ostrel_c.h"

namespace Ostrel {

// Reads only; writes nothing. Each object is independent of the others.
//
// Threads: IsVendorID may be called from several threads at once; its cache is guarded by a lock
// that is never held while the registry is read. The other queries keep no state. Dispose must
// not run while a query on the same object does. GetEndpointFormFactor uses COM as the calling
// thread has it and does not initialise COM itself. No operation lets an exception out. A text
// with a null character inside cannot cross the C interface whole and gets the neutral answer.
class AudioSupport {
 public:
  // Without memory for the helper it works as one whose cache is gone: the vendor test answers
  // false, the other queries their neutral answers.
  AudioSupport() noexcept : m_Support(ostrel_support_create()) {}
  ~AudioSupport() { ostrel_support_release(m_Support); }
  AudioSupport(const AudioSupport&) = delete;
  AudioSupport& operator=(const AudioSupport&) = delete;

  // The render endpoint GUID in braces whose APO settings path equals `apo_reg_path` without
  // regard to letter case, as the registry compares names (the same in every locale), or empty
  // text. The first endpoint in registry order wins.
  String GetEndpointGuidFromAPOEndpoint(const String& apo_reg_path) noexcept {
    if (!detail::CrossesWhole(apo_reg_path)) return String();
    return detail::ReturnedText([&](ostrel_char* buffer, size_t* chars) {
      return ostrel_support_get_endpoint_guid_from_apo_endpoint(m_Support, apo_reg_path.c_str(), buffer, chars);
    });
  }

  // Whether any render endpoint carries `vendor_id` (for example "VEN_14F1") in one of its plain
  // string device properties. The answer is cached for the pair (path, vendor id) for the life of
  // the object; the path only names the cache entry. After Dispose the answer is false.
  bool IsVendorID(const String& apo_reg_path, const String& vendor_id) noexcept {
    if (!detail::CrossesWhole(apo_reg_path) || !detail::CrossesWhole(vendor_id)) return false;
    return ostrel_support_is_vendor_id(m_Support, apo_reg_path.c_str(), vendor_id.c_str()) != 0;
  }

  // The form factor of the endpoint whose Core Audio id is `device_id`, or kFF_NumFormFactors
  // when it cannot be decided. Works after Dispose too.
  FormFactor GetEndpointFormFactor(const String& device_id) noexcept {
    if (!detail::CrossesWhole(device_id)) return kFF_NumFormFactors;
    return static_cast<FormFactor>(ostrel_support_get_endpoint_form_factor(m_Support, device_id.c_str()));
  }

  // Drops the cache. A second call, and the destruction afterwards, do nothing more.
  void Dispose() noexcept { ostrel_support_dispose(m_Support); }

 private:
  ostrel_support* m_Support;
};

}  // namespace Ostrel
