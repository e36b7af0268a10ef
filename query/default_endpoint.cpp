// Whether an endpoint GUID names the default render endpoint of the console role.
#include "common/endpoints.h"
#include "common/no_throw.h"
#include "common/text.h"
#include "ostrel/AudioNotify.h"

namespace Ostrel {

int AudioNotify::IsDefaultEndpoint(const String& sDeviceID) {
  return NeutralOnThrow(0, [&]() -> int {
    std::optional<String> id = DefaultRenderEndpointId(eConsole, true);
    if (!id) return 0;
    return ToUpperInvariant(sDeviceID) == ToUpperInvariant(EndpointGuidFromBrace(*id)) ? 1 : 0;
  });
}

}  // namespace Ostrel
