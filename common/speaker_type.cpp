#include "common/speaker_type.h"

#include "common/names.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/trace.h"

namespace Ostrel {

std::optional<FormFactor> FormFactorFromApoCode(DWORD code) {
  switch (code) {
    case 1: return kFF_InternalSpeakers;
    case 2: return kFF_Headphones;
    case 3: return kFF_ExternalSpeakers;
    default: return std::nullopt;
  }
}

std::optional<FormFactor> FormFactorFromDriverCode(DWORD code) {
  switch (code) {
    case 0: return kFF_InternalSpeakers;
    case 1: return kFF_ExternalSpeakers;
    case 2: return kFF_Headphones;
    default: return std::nullopt;
  }
}

DWORD ReadDriverCode(HKEY fx_properties, DWORD code, bool* any_read) {
  bool read = false;
  DWORD value = 0;
  if (ReadDwordOfAnyType(fx_properties, sPKEY_DRV_Headphone_Mode, value)) {
    read = true;
    code = value == 1 ? 2 : kNoDecision;
  }
  if (code != 2 && ReadDwordOfAnyType(fx_properties, sPKEY_DRV_RedirectHeadphone_Enable, value)) {
    read = true;
    code = value == 1 ? 2 : kNoDecision;
  }
  if (code != 2 && ReadDwordOfAnyType(fx_properties, sPKEY_DRV_Internal_Mode, value)) {
    read = true;
    code = value == 1 ? 0 : 1;
  }
  if (any_read) *any_read = read;
  return code;
}

std::optional<DWORD> ReadDriverCodeOf(const String& fx_properties_key) {
  UniqueKey key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, fx_properties_key, KEY_QUERY_VALUE | KEY_NOTIFY);
  if (!key) return std::nullopt;
  DWORD code = ReadDriverCode(key.get(), kNoDecision);
  Trace(TEXT("Read speaker type: "), code);
  return code;
}

}  // namespace Ostrel
