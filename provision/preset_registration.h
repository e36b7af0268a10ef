// Writing an endpoint's preset file path into its device properties.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// Provisions one endpoint: when its preset file exists and its marker value allows it, writes
// the file's path as the endpoint's preset path value. Silent on every failure. An arrived
// endpoint is provisioned so 600 ms after its arrival (provision/arrivals.h).
void InitRegistry(const String& device_id);

// Provisions every render endpoint, in every state, one after the other on the calling thread,
// with the COM that the thread has. A failure to enumerate (or to allocate) ends the whole
// operation; one device's failure skips that device.
void ProvisionRenderEndpoints();

}  // namespace Ostrel
