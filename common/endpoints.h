// Render endpoints as the library meets them: their Core Audio ids, their keys in the registry,
// and the Core Audio calls that find a device. One place spells all of it.
#pragma once

#include <optional>

#include "common/names.h"
#include "common/owners.h"
#include "common/registry.h"
#include "ostrel/Text.h"

namespace Ostrel {

// ---- Ids -------------------------------------------------------------------------------------
//
// A device id ends in its endpoint GUID in braces ("{0.0.0.00000000}.{GUID}"); the library takes
// that GUID two ways, as the system around it does. They agree on every id the platform makes and
// part only on ids of other forms, where each keeps its own neutral answer.

// From the id's last "{" to its end; empty text when it has none. An APO settings path gives its
// endpoint GUID the same way.
String EndpointGuidFromBrace(const String& device_id);
// After the id's last "."; the whole id when it has none.
String EndpointGuidAfterDot(const String& device_id);

// ---- Keys, under HKEY_LOCAL_MACHINE ------------------------------------------------------------

// "...\MMDevices\Audio\Render\" followed by the endpoint GUID (taken as it is, unchecked).
String RenderKey(const String& endpoint_guid);
// The endpoint's device properties and effect properties.
String PropertiesKey(const String& endpoint_guid);
String FxPropertiesKey(const String& endpoint_guid);
// The two subkeys, relative to an endpoint's key.
inline constexpr const WCHAR* kPropertiesSubkey = TEXT("\\Properties");
inline constexpr const WCHAR* kFxPropertiesSubkey = TEXT("\\FxProperties");

// The name of the first render endpoint, in registry order, whose "Properties" key `matches`
// (called with the open key and the endpoint's name); empty text when none does or the list
// cannot be read. Endpoints whose key cannot be opened are passed over.
template <typename Match>
String FirstRenderEndpointWhoseProperties(Match&& matches) {
  UniqueKey list =
      OpenAudioStackKey(HKEY_LOCAL_MACHINE, kRenderListKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (!list) return String();
  for (const String& endpoint : SubKeyNames(list.get())) {
    UniqueKey properties = OpenAudioStackKey(list.get(), endpoint + kPropertiesSubkey, KEY_QUERY_VALUE);
    if (properties && matches(properties.get(), endpoint)) return endpoint;
  }
  return String();
}

// ---- Core Audio ------------------------------------------------------------------------------

// A device enumerator in the calling thread's COM apartment; empty when COM is not initialised
// there or the class cannot be made. `result` receives what the creation answered, when given.
ComPtr<IMMDeviceEnumerator> CreateDeviceEnumerator(DWORD class_context = CLSCTX_ALL,
                                                   HRESULT* result = nullptr);
// Withdraws a notification client's registration through a fresh enumerator; what the
// unregistration answered, or a failure when no enumerator could be made. The host may let a
// service go on a thread without COM, where no enumerator can be made: the enumerator is then
// made on a short-lived thread of the library's own, in the multithreaded apartment, which the
// caller waits for. Once it has succeeded, the platform no longer calls the client.
HRESULT UnregisterNotificationClient(IMMNotificationClient* client);
// The device that Core Audio knows by `device_id`, or none.
ComPtr<IMMDevice> DeviceFromId(const String& device_id);
// The id of the default render endpoint of `role`, or none when there is no enumerator, no
// device or no id. Whether a failed result code of the default-endpoint call means none, even if
// a device came with it, is the caller's choice (`result_counts`).
std::optional<String> DefaultRenderEndpointId(ERole role, bool result_counts);

}  // namespace Ostrel
