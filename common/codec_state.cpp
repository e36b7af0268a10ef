#include "common/codec_state.h"

#include "common/names.h"
#include "common/registry.h"
#include "common/speaker_type.h"

namespace Ostrel {

std::optional<bool> ApoRootReportsHeadphones() {
  UniqueKey apo_root = OpenAudioStackKey(HKEY_LOCAL_MACHINE, kApoRootKey, KEY_READ);
  DWORD value = 0;
  if (!apo_root || !ReadRegDword(apo_root.get(), kApoRootSpeakerValue, value)) return std::nullopt;
  return static_cast<ApoSpeakerCode>(value) == ApoSpeakerCode::kHeadphones;
}

std::optional<bool> IdtReportsHeadphones() {
  UniqueKey idt_state = OpenAudioStackKey(HKEY_LOCAL_MACHINE, kIdtStateKey, KEY_QUERY_VALUE);
  DWORD value = 0;
  if (!idt_state || !ReadRegDword(idt_state.get(), kIdtHeadphoneValue, value)) return std::nullopt;
  return value != 0;
}

}  // namespace Ostrel
