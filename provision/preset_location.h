// Which preset file belongs to an endpoint: the codec's subsystem id and the file's full path.
#pragma once

#include <optional>

#include "ostrel/Text.h"
#include "platform/win32.h"

namespace Ostrel {

// The answer of a lookup whose checks ask the registry, the system and the file system, or why
// there is none. A check that could not be made (a call failed for another reason than that what
// it looked for is not there) gives no answer at all: taking it for "no" would name the other
// preset file, and that one would then be written.
template <typename T>
struct Checked {
  T value{};
  // Empty when `value` is the answer; otherwise which check could not be made and why, as the
  // trace tells it.
  String failure;
  bool made() const { return failure.empty(); }
};

// The eight characters after the first "SUBSYS_" (case ignored) in the first REG_SZ value of the
// endpoint's "Properties" key that holds one, upper case; none when no value does, when fewer
// than eight characters follow, or when one of them cannot stand in a file name as it is (a
// separator, a dot, a colon, a wildcard, a control character). A value too large for the walk's
// buffers ends the walk.
Checked<std::optional<String>> ExtractSSID(HKEY reg);

// <common application data>\Zelvar Labs\APO\presets_<ssid>[_81].xml, where "_81" is chosen by the
// OS version, the endpoint's stream effect and the installed APO's version. `device_id` is the
// endpoint GUID in braces. No path when a check could not be made, when the shell gives no
// common application data folder, or when the path is too long for a program to open as it is.
Checked<String> GetPresetFilePath(const String& device_id, const String& ssid);

}  // namespace Ostrel
