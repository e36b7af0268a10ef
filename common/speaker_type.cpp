#include "common/speaker_type.h"

#include "common/names.h"
#include "common/registry.h"
#include "common/trace.h"

namespace Ostrel {

std::optional<FormFactor> FormFactorOf(ApoSpeakerCode code) {
  switch (code) {
    case ApoSpeakerCode::kInternalSpeakers: return kFF_InternalSpeakers;
    case ApoSpeakerCode::kHeadphones: return kFF_Headphones;
    case ApoSpeakerCode::kExternalSpeakers: return kFF_ExternalSpeakers;
  }
  return std::nullopt;
}

std::optional<FormFactor> FormFactorOf(DriverSpeakerCode code) {
  switch (code) {
    case DriverSpeakerCode::kInternalSpeakers: return kFF_InternalSpeakers;
    case DriverSpeakerCode::kExternalSpeakers: return kFF_ExternalSpeakers;
    case DriverSpeakerCode::kHeadphones: return kFF_Headphones;
    case DriverSpeakerCode::kNoDecision: break;
  }
  return std::nullopt;
}

std::optional<ApoSpeakerCode> ReadApoSpeakerCode(HKEY apo_settings) {
  DWORD value = 0;
  if (!ReadDwordOfAnyType(apo_settings, speaker_prop, value)) return std::nullopt;
  return static_cast<ApoSpeakerCode>(value);
}

std::optional<DriverSpeakerCode> ReadDriverSpeakerCode(HKEY fx_properties, bool after_headphones) {
  using Code = DriverSpeakerCode;
  std::optional<Code> code;
  bool headphones = after_headphones;
  DWORD value = 0;
  if (ReadDwordOfAnyType(fx_properties, sPKEY_DRV_Headphone_Mode, value)) {
    code = value == 1 ? Code::kHeadphones : Code::kNoDecision;
    headphones = *code == Code::kHeadphones;
  }
  if (!headphones && ReadDwordOfAnyType(fx_properties, sPKEY_DRV_RedirectHeadphone_Enable, value)) {
    code = value == 1 ? Code::kHeadphones : Code::kNoDecision;
    headphones = *code == Code::kHeadphones;
  }
  if (!headphones && ReadDwordOfAnyType(fx_properties, sPKEY_DRV_Internal_Mode, value))
    code = value == 1 ? Code::kInternalSpeakers : Code::kExternalSpeakers;
  return code;
}

std::optional<DriverSpeakerCode> ReadDriverSpeakerCodeOf(const String& fx_properties_key) {
  UniqueKey key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, fx_properties_key, KEY_QUERY_VALUE | KEY_NOTIFY);
  if (!key) return std::nullopt;
  const DriverSpeakerCode code = ReadDriverSpeakerCode(key.get()).value_or(DriverSpeakerCode::kNoDecision);
  Trace(TEXT("Read speaker type: "), Number(code));
  return code;
}

}  // namespace Ostrel
