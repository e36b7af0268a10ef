// --list: every audio endpoint, render and capture, in every state, as Core Audio, the registry
// and the library see it. Reads only. COM must be initialised on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "preset.h"
#include "text.h"

namespace ostrel_monitor {

struct ListedEndpoint {
  EDataFlow flow = eRender;
  String id;                                // as Core Audio spells it
  String guid;                              // its tail from the last '{'
  DWORD state = 0;                          // DEVICE_STATE_*
  std::optional<String> name;               // the friendly name, else the device description
  std::optional<String> hardware_id;        // the driver's hardware id property
  std::optional<DWORD> device_form_factor;  // PKEY_AudioEndpoint_FormFactor, Windows' number
  // Render endpoints only:
  std::optional<int> driver_reading;  // the driver flags' code (0 to 3); none without FxProperties
  int library_answer = 3;             // AudioSupport::GetEndpointFormFactor(id), a FormFactor
  String apo_path;                    // the APO settings path
  bool apo_key_exists = false;
  PresetReading preset;
  std::vector<int> default_roles;  // the roles (ERole) for which it is its flow's default
};

// Render endpoints first, then capture endpoints, each in Core Audio's order.
std::vector<ListedEndpoint> ListEndpoints();

// A table for a person: one row per endpoint, then each endpoint's details.
std::string ListingText(const std::vector<ListedEndpoint>& endpoints);
// One JSON object per endpoint, one per line.
std::string ListingJson(const std::vector<ListedEndpoint>& endpoints);

// Names as the listing writes them.
const char* StateWord(DWORD state);                // "active", "disabled", "notpresent", "unplugged"
const char* FormFactorWord(int form_factor);       // "kFF_InternalSpeakers", ...
std::string DeviceFormFactorName(DWORD number);    // "Speakers", "Headphones", ...
const char* RoleWord(int role);                    // "console", "multimedia", "communications"

}  // namespace ostrel_monitor
