// Whether an endpoint GUID names the default render endpoint of the console role.
#include "common/device_enumerator.h"
#include "common/no_throw.h"
#include "common/text.h"
#include "ostrel/AudioNotify.h"

namespace Ostrel {

int AudioNotify::IsDefaultEndpoint(const String& sDeviceID) {
  return NeutralOnThrow(0, [&]() -> int {
    ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator();
    if (!enumerator) return 0;
    ComPtr<IMMDevice> device;
    if (!Filled(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()), device)) return 0;
    UniqueCoTaskMemString id;
    if (!Filled(device->GetId(id.put()), id)) return 0;
    String default_endpoint = TailFrom(String(id.get()), TEXT('{'));
    return ToUpperInvariant(sDeviceID) == ToUpperInvariant(default_endpoint) ? 1 : 0;
  });
}

}  // namespace Ostrel
