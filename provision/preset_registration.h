// Writing an endpoint's preset file path into its device properties.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// How long after its arrival an endpoint is provisioned: the audio stack writes its device
// properties meanwhile.
inline constexpr unsigned kArrivalDelayMs = 600;

// Provisions one endpoint: when its preset file exists and its marker value allows it, writes
// the file's path as the endpoint's preset path value. Silent on every failure.
void InitRegistry(const String& device_id);

// Waits 600 ms, then provisions the endpoint; the body of a preset-registration thread.
void InitRegistryThread(const String& device_id);

// Provisions every render endpoint, in every state, one after the other on the calling thread,
// with the COM that the thread has. A failure to enumerate (or to allocate) ends the whole
// operation; one device's failure skips that device.
void ProvisionRenderEndpoints();

// Starts a detached preset-registration thread with its own copy of the device id. The thread
// keeps the library loaded until it has finished, so a host may unload the library meanwhile.
// When no thread can be started the arrival waits for one (provision/waiting_arrivals.h).
// Returns false only when the arrival could not even be kept (no memory).
bool StartPresetRegistration(const String& device_id);

}  // namespace Ostrel
