// The form-factor queries, which the public classes answer with: by device id, of a service's own
// endpoint, and of the default multimedia endpoint. Each only reads; each gives
// kFF_NumFormFactors when nothing decides.
#pragma once

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"
#include "query/vendor_id_cache.h"

namespace Ostrel {

// The endpoint's own form-factor property, then the driver reading of the key that the part of
// `device_id` after its last "." names.
FormFactor DeviceFormFactor(const String& device_id);

// The driver reading of the endpoint's "FxProperties" key (`fx_properties_key`), then the codec's
// headphone state for a "VEN_14F1" or "VEN_111D" codec, found by the vendor test for
// `apo_reg_path`.
FormFactor OwnEndpointFormFactor(VendorIdCache& vendor_ids, const String& fx_properties_key,
                                 const String& apo_reg_path);

// The driver reading of the default render endpoint of the multimedia role.
FormFactor DefaultEndpointFormFactor();

}  // namespace Ostrel
