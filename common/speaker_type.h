// The speaker-type codes that the APO and the audio driver record in the registry, and how they
// become form factors. The two sources number the same form factors differently:
//
//   number  the APO's settings value   the driver's reading
//   0       (none)                     internal speakers
//   1       internal speakers          external speakers
//   2       headphones                 headphones
//   3       external speakers          (no decision)
//
// so each has a type of its own, and only the functions below turn either into a form factor: a
// code of one source is never compared with a code of the other.
#pragma once

#include <optional>

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"
#include "platform/win32.h"

namespace Ostrel {

// The APO's own numbering, as its settings value holds it. The value may hold any number; those
// without a name here have no form factor.
enum class ApoSpeakerCode : DWORD { kInternalSpeakers = 1, kHeadphones = 2, kExternalSpeakers = 3 };

// The driver reading's numbering: the form factors' own numbers, and one for no decision.
enum class DriverSpeakerCode : DWORD {
  kInternalSpeakers = 0,
  kExternalSpeakers = 1,
  kHeadphones = 2,
  kNoDecision = 3,
};

// The number as the registry and the trace texts have it.
inline DWORD Number(ApoSpeakerCode code) { return static_cast<DWORD>(code); }
inline DWORD Number(DriverSpeakerCode code) { return static_cast<DWORD>(code); }

std::optional<FormFactor> FormFactorOf(ApoSpeakerCode code);
std::optional<FormFactor> FormFactorOf(DriverSpeakerCode code);

// The APO's settings value under an open key; nothing when it does not read (missing, longer
// than four bytes, unreadable).
std::optional<ApoSpeakerCode> ReadApoSpeakerCode(HKEY apo_settings);

// The driver's three flags under an open "FxProperties" key, combined: a headphone flag of 1 gives
// headphones and wins over what follows; either headphone flag at another value gives no
// decision; the internal-speaker flag, when neither headphone flag is 1, gives internal speakers
// for 1 and external speakers otherwise. Starting from headphones (`after_headphones`: the APO
// already said so) only the first flag is asked. Nothing when no flag reads.
std::optional<DriverSpeakerCode> ReadDriverSpeakerCode(HKEY fx_properties, bool after_headphones = false);

// The driver reading of an endpoint from its "FxProperties" key's path: opens it, reads the flags
// and sends "Read speaker type: <code>" to the trace sink (no decision when no flag reads).
// Nothing, and no trace, when the key does not open.
std::optional<DriverSpeakerCode> ReadDriverSpeakerCodeOf(const String& fx_properties_key);

}  // namespace Ostrel
