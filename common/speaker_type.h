// The speaker-type codes that the APO and the audio driver record in the registry, and how they
// become form factors. The two sources number the same form factors differently:
//
//   code  APO settings value     driver reading
//   0     (none)                 internal speakers
//   1     internal speakers      external speakers
//   2     headphones             headphones
//   3     external speakers      (no decision)
#pragma once

#include <optional>

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"
#include "platform/win32.h"

namespace Ostrel {

// The driver code that means "the driver's flags decide nothing".
inline constexpr DWORD kNoDecision = 3;

// The APO settings value's codes that the library writes (the headset watcher) or compares (the
// APO root key's codec state).
inline constexpr DWORD kApoInternalSpeakers = 1;
inline constexpr DWORD kApoHeadphones = 2;

std::optional<FormFactor> FormFactorFromApoCode(DWORD code);
std::optional<FormFactor> FormFactorFromDriverCode(DWORD code);

// Combines the driver's three flags under an open "FxProperties" key, starting from `code`: a
// headphone flag of 1 gives 2 and wins over what follows; either headphone flag at another value
// gives 3; the internal-speaker flag, when neither headphone flag is 1, gives 0 for 1 and 1
// otherwise. A flag that does not read leaves the code as it was. `any_read` tells whether at
// least one flag read.
DWORD ReadDriverCode(HKEY fx_properties, DWORD code, bool* any_read = nullptr);

// The driver reading of an endpoint from its "FxProperties" key's path: opens it, reads the flags
// from "no decision" and sends "Read speaker type: <code>" to the trace sink. Nothing (and no
// trace) when the key does not open.
std::optional<DWORD> ReadDriverCodeOf(const String& fx_properties_key);

}  // namespace Ostrel
