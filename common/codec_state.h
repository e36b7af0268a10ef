// The headphone jack as the codec's driver records it machine-wide, for the two codec vendors
// whose drivers keep it: the form-factor query of the service's endpoint and the headset watcher
// both consult it, each for the vendor that the vendor test finds.
#pragma once

#include <optional>

namespace Ostrel {

// "VEN_14F1": the APO root key's speaker-type value; headphones when it is 2. Nothing when the
// key does not open or the value is not a REG_DWORD.
std::optional<bool> ApoRootReportsHeadphones();

// "VEN_111D": the value "HP" under "Software\IDT\State"; headphones when it is not 0. Nothing
// when the key does not open or the value is not a REG_DWORD.
std::optional<bool> IdtReportsHeadphones();

}  // namespace Ostrel
