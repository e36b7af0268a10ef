// The preset file that the library would register for a render endpoint, worked out as the
// library does it: the codec's subsystem id from the endpoint's device properties, the common
// application data folder, and the "_81" variant's three tests (the system is not exactly
// Windows 6.1, the endpoint's stream effect is not the APO's own class, the installed APO server
// is not of product version 3.0), any of which may also not be told. The listing shows it beside
// what the registry holds, so that an engineer sees why an endpoint was or was not provisioned
// without the library writing anything.
// tests/monitor/listing_test.cpp holds it against what the library writes.
#pragma once

#include <optional>

#include "text.h"

namespace ostrel_monitor {

struct PresetReading {
  std::optional<String> ssid;     // none: no device property carries "SUBSYS_"
  String path;                    // the preset file path; empty without an SSID, or when undecided
  // Why the library would leave the endpoint as it is although it has an SSID: a test of the name
  // that could not be made, no common application data folder, or a path too long to be opened
  // as it is; in the words of the library's trace. Empty when there is a path.
  String undecided;
  bool file_exists = false;       // a file (not a folder) is at `path`
  bool marker_allows = false;     // the marker value allows the write
  std::optional<String> written;  // the preset path value the endpoint holds now, if any
};

// Reads, and writes nothing. `guid` is the render endpoint's GUID in braces.
PresetReading ReadPreset(const String& guid);

}  // namespace ostrel_monitor
