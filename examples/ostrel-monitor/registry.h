// The monitor's own reads of the audio keys. On 64-bit Windows the audio service and the APO are
// 64-bit and keep these keys in the 64-bit registry view, which a 32-bit process does not see by
// default, so every access here asks for it (KEY_WOW64_64KEY); where there is one view the flag
// changes nothing.
#pragma once

#include <vector>

#include "common/owners.h"
#include "testing/names.h"
#include "text.h"

namespace ostrel_monitor {

constexpr REGSAM kAudioView = KEY_WOW64_64KEY;

// The audio keys and value names as the tests spell them (testing/names.h): the render and
// capture endpoint lists, an endpoint's key and its "Properties", the APO's settings path of an
// endpoint, and the APO property set's settings path and preset path values.
using ostrel_testing::names::ApoPath;
using ostrel_testing::names::CaptureDeviceId;
using ostrel_testing::names::CaptureEndpointKey;
using ostrel_testing::names::EndpointKey;
using ostrel_testing::names::kApoPathValue;
using ostrel_testing::names::kCaptureList;
using ostrel_testing::names::kPresetPathValue;
using ostrel_testing::names::kRenderList;
using ostrel_testing::names::Properties;
using ostrel_testing::names::RenderDeviceId;

// An open registry key, closed once by its owner.
using Key = Ostrel::UniqueKey;

// Opens `path` under `root` in the audio view with `access`; an empty owner when it fails.
Key OpenKey(HKEY root, const String& path, REGSAM access = KEY_QUERY_VALUE);

// A REG_SZ or REG_EXPAND_SZ value of any length, up to its first null or the end of its data
// (an odd last byte ignored), as the library reads it. A value that grows between two reads is
// read again, a bounded number of times. `type` receives the value's type when given. False, and
// `value` untouched, when the value is missing, of another type or unreadable.
bool ReadString(HKEY key, const WCHAR* name, String* value, DWORD* type = nullptr);
bool ReadString(HKEY root, const String& path, const WCHAR* name, String* value);

// A value's type and data in full (bounded retries as above); false when it cannot be read.
bool ReadValue(HKEY key, const WCHAR* name, DWORD* type, std::vector<BYTE>* data);

// The key's subkeys, in the registry's order.
std::vector<String> SubKeyNames(HKEY key);

// The key's values (names and data), in the registry's order; false when they cannot be read.
struct Value {
  String name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
bool Values(HKEY key, std::vector<Value>* values);

// The APO settings path of a render endpoint: its own property, or the APO's default place.
String ApoSettingsPath(const String& guid);

}  // namespace ostrel_monitor
