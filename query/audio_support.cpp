// The endpoint query helper: APO settings path to endpoint GUID, and the vendor-id test with its
// cache.
#include "query/audio_support.h"

#include <memory>

#include "common/endpoints.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/registry.h"
#include "common/text.h"
#include "query/form_factor.h"
#include "query/vendor_id_cache.h"

namespace Ostrel::detail {
namespace {

// The endpoint's APO settings path: its own property, or the APO's default place for it.
String ApoSettingsPathOf(HKEY properties, const String& endpoint_guid) {
  String path;
  if (ReadString(properties, kApoSettingsPathValue, path)) return path;
  return SubkeyPath(kApoRootKey, endpoint_guid);
}

}  // namespace

// Without memory for the cache the object works as one whose cache is gone: the vendor test
// answers false.
AudioSupport::AudioSupport() {
  NothingOnThrow([&] { m_VendorIds = std::make_unique<VendorIdCache>(); });
}

AudioSupport::~AudioSupport() { Dispose(); }

void AudioSupport::Dispose() {
  if (m_VendorIds) m_VendorIds->Dispose();
}

String AudioSupport::GetEndpointGuidFromAPOEndpoint(const String& apo_reg_path) {
  return NeutralOnThrow(String(), [&] {
    return FirstRenderEndpointWhoseProperties([&](HKEY properties, const String& endpoint) {
      return EqualsIgnoreCaseOrdinal(ApoSettingsPathOf(properties, endpoint), apo_reg_path);
    });
  });
}

// A failed allocation ends the test with false and caches nothing new.
bool AudioSupport::IsVendorID(const String& apo_reg_path, const String& vendor_id) {
  return NeutralOnThrow(false, [&] { return m_VendorIds && m_VendorIds->IsVendorID(apo_reg_path, vendor_id); });
}

FormFactor AudioSupport::GetEndpointFormFactor(const String& device_id) {
  return NeutralOnThrow(kFF_NumFormFactors, [&] { return DeviceFormFactor(device_id); });
}

}  // namespace Ostrel::detail
