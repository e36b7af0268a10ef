#include "query/form_factor.h"

#include "common/codec_state.h"
#include "common/endpoints.h"
#include "common/names.h"
#include "common/registry.h"
#include "common/speaker_type.h"
#include "common/text.h"

namespace Ostrel {
namespace {

// The Windows endpoint form-factor numbers that mean a headphone.
constexpr ULONG kWindowsHeadphones = 3;
constexpr ULONG kWindowsHeadset = 5;

// What the endpoint's own form-factor property says, when it can be read.
std::optional<FormFactor> PropertyFormFactor(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (!Filled(device->OpenPropertyStore(STGM_READ, store.put()), store)) return std::nullopt;
  UniquePropVariant value;
  if (FAILED(store->GetValue(kPKEY_AudioEndpoint_FormFactor, value.get()))) return std::nullopt;
  // Only a number is a form factor; an absent property reads as empty, that is as 0. Any other
  // type is a property that cannot be read: its bytes (a blob's size, a text's address) mean
  // nothing as a number.
  ULONG number = 0;
  if ((*value).vt == VT_UI4)
    number = (*value).ulVal;
  else if ((*value).vt != VT_EMPTY)
    return std::nullopt;
  return number == kWindowsHeadphones || number == kWindowsHeadset ? kFF_Headphones
                                                                    : kFF_InternalSpeakers;
}

}  // namespace

FormFactor DeviceFormFactor(const String& device_id) {
  FormFactor result = kFF_NumFormFactors;
  if (ComPtr<IMMDevice> device = DeviceFromId(device_id)) {
    if (std::optional<FormFactor> reported = PropertyFormFactor(device.get())) result = *reported;
  }
  // A headphone endpoint stays one; otherwise the driver's flags, when they decide, override.
  if (result == kFF_Headphones) return result;
  if (std::optional<DriverSpeakerCode> driver = ReadDriverSpeakerCodeOf(FxPropertiesKey(EndpointGuidAfterDot(device_id))))
    result = FormFactorOf(*driver).value_or(result);
  return result;
}

FormFactor OwnEndpointFormFactor(VendorIdCache& vendor_ids, const String& fx_properties_key,
                                 const String& apo_reg_path) {
  if (std::optional<DriverSpeakerCode> driver = ReadDriverSpeakerCodeOf(fx_properties_key)) {
    if (std::optional<FormFactor> decided = FormFactorOf(*driver)) return *decided;
  }
  // The codec's own headphone state can only say "headphones" or nothing; the first codec found
  // decides alone, whatever the others' record.
  const std::optional<bool> headphones = FirstFoundCodecReportsHeadphones(
      [&](const WCHAR* vendor_id) { return vendor_ids.IsVendorID(apo_reg_path, vendor_id); });
  return headphones.value_or(false) ? kFF_Headphones : kFF_NumFormFactors;
}

FormFactor DefaultEndpointFormFactor() {
  // Only whether a device came back counts, not the result code.
  std::optional<String> id = DefaultRenderEndpointId(eMultimedia, false);
  if (!id) return kFF_NumFormFactors;
  std::optional<DriverSpeakerCode> driver = ReadDriverSpeakerCodeOf(FxPropertiesKey(EndpointGuidAfterDot(*id)));
  return driver ? FormFactorOf(*driver).value_or(kFF_NumFormFactors) : kFF_NumFormFactors;
}

}  // namespace Ostrel
