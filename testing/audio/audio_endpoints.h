// The audio service's view of the registry: where endpoints live, how device ids and property-key
// value names are spelt, and reading and writing endpoints through the Win32 registry API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace audio_service {

using String = std::basic_string<WCHAR>;

// "Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render" (or "...\Capture").
String FlowKeyPath(EDataFlow flow);

struct Endpoint {
  EDataFlow flow = eRender;
  String key_name;  // the endpoint GUID in braces, as the registry spells the key
  String id;        // "{0.0.0.00000000}.{GUID}" (render) or "{0.0.1.00000000}.{GUID}" (capture)
  String KeyPath() const { return FlowKeyPath(flow) + TEXT("\\") + key_name; }
};

// Text forms. Parsing accepts hex digits in either case; formatting writes them upper-case,
// as Windows writes property-key value names.
bool ParseGuid(const String& text, GUID* guid);  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
String FormatGuid(const GUID& guid);
bool ParsePropertyKeyName(const String& text, PROPERTYKEY* key);  // "{FMTID},pid"
String FormatPropertyKeyName(const PROPERTYKEY& key);
bool SamePropertyKey(const PROPERTYKEY& a, const PROPERTYKEY& b);
// Splits a device id into its flow and GUID; false when it has neither form.
bool ParseDeviceId(const String& id, EDataFlow* flow, GUID* guid);
String MakeDeviceId(EDataFlow flow, const String& guid_text);

// The endpoints of one flow in the registry's order, or a Win32 error. A missing flow key is an
// empty list.
LSTATUS ListEndpoints(EDataFlow flow, std::vector<Endpoint>* endpoints);
// The endpoint that the id names (GUID compared by value), if its key exists.
std::optional<Endpoint> FindEndpoint(const String& device_id);
// DEVICE_STATE_NOTPRESENT when the key or its DeviceState cannot be read.
DWORD ReadState(const Endpoint& endpoint);
bool EndpointExists(const Endpoint& endpoint);

struct PropertyValue {
  PROPERTYKEY key;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
// The property values under the endpoint's Properties key (names that are no property key are
// left out). A missing Properties key is an empty list; a missing endpoint key is
// ERROR_FILE_NOT_FOUND. A value that still does not fit after a few reads with the room the
// registry asked for (a name past the registry's limit, data that keep growing) ends the read
// with ERROR_MORE_DATA.
LSTATUS ReadProperties(const Endpoint& endpoint, std::vector<PropertyValue>* values);

LSTATUS WriteEndpoint(EDataFlow flow, const String& guid_text, DWORD state);
LSTATUS WriteState(const Endpoint& endpoint, DWORD state);
LSTATUS WriteDwordProperty(const Endpoint& endpoint, const PROPERTYKEY& key, DWORD value);
LSTATUS DeleteEndpoint(const Endpoint& endpoint);

}  // namespace audio_service
