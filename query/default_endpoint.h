// Whether an endpoint GUID names the current default render endpoint of the console role.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// 1 when `endpoint_guid` equals, letter case aside, the GUID part of the default console render
// endpoint's id (from its last "{"); 0 otherwise, and when the platform cannot say.
int IsDefaultRenderEndpoint(const String& endpoint_guid);

}  // namespace Ostrel
