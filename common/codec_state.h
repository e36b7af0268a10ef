// The headphone jack as the codec's driver records it machine-wide, for the two codec vendors
// whose drivers keep it. The form-factor query of the service's endpoint and the headset watcher
// both consult it, each for the vendors that the vendor test finds; both give a "VEN_14F1"
// codec's state precedence over a "VEN_111D" codec's.
#pragma once

#include <optional>

#include "platform/win32.h"

namespace Ostrel {

// "VEN_14F1": the APO root key's speaker-type value; headphones when it is 2. Nothing when the
// key does not open or the value is not a REG_DWORD.
std::optional<bool> ApoRootReportsHeadphones();

// "VEN_111D": the value "HP" under "Software\IDT\State"; headphones when it is not 0. Nothing
// when the key does not open or the value is not a REG_DWORD.
std::optional<bool> IdtReportsHeadphones();

// Each vendor with the place its driver records the jack, in precedence.
struct CodecHeadphoneState {
  const WCHAR* vendor_id;
  std::optional<bool> (*reports_headphones)();
};
inline constexpr CodecHeadphoneState kCodecHeadphoneStates[] = {
    {TEXT("VEN_14F1"), &ApoRootReportsHeadphones},
    {TEXT("VEN_111D"), &IdtReportsHeadphones},
};

// The state of the first codec in precedence that `has_vendor(vendor_id)` finds, which decides
// alone even when it records nothing; nothing when no such codec is found.
template <typename HasVendor>
std::optional<bool> FirstFoundCodecReportsHeadphones(HasVendor&& has_vendor) {
  for (const CodecHeadphoneState& codec : kCodecHeadphoneStates)
    if (has_vendor(codec.vendor_id)) return codec.reports_headphones();
  return std::nullopt;
}

// The state of the first codec in precedence that `has_vendor(vendor_id)` finds and that records
// one; nothing when none does.
template <typename HasVendor>
std::optional<bool> FirstRecordedCodecReportsHeadphones(HasVendor&& has_vendor) {
  for (const CodecHeadphoneState& codec : kCodecHeadphoneStates) {
    if (!has_vendor(codec.vendor_id)) continue;
    if (std::optional<bool> headphones = codec.reports_headphones()) return headphones;
  }
  return std::nullopt;
}

}  // namespace Ostrel
