#include "query/default_endpoint.h"

#include "common/endpoints.h"
#include "common/text.h"

namespace Ostrel {

int IsDefaultRenderEndpoint(const String& endpoint_guid) {
  std::optional<String> id = DefaultRenderEndpointId(eConsole, true);
  if (!id) return 0;
  return EqualsIgnoreCaseOrdinal(endpoint_guid, EndpointGuidFromBrace(*id)) ? 1 : 0;
}

}  // namespace Ostrel
