// Which preset file belongs to an endpoint: the codec's subsystem id and the file's full path.
#pragma once

#include <optional>

#include "ostrel/Text.h"
#include "platform/win32.h"

namespace Ostrel {

// The eight characters after the first "SUBSYS_" (case ignored) in the first REG_SZ value of the
// endpoint's "Properties" key that holds one, upper case; none when no value does, when fewer
// than eight characters follow, or when one of them cannot stand in a file name as it is (a
// separator, a dot, a colon, a wildcard, a control character). A value too large for the walk's
// buffers ends the walk.
std::optional<String> ExtractSSID(HKEY reg);

// <common application data>\Zelvar Labs\APO\presets_<ssid>[_81].xml, where "_81" is chosen by the
// OS version, the endpoint's stream effect and the installed APO's version. `device_id` is the
// endpoint GUID in braces.
String GetPresetFilePath(const String& device_id, const String& ssid);

}  // namespace Ostrel
