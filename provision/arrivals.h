// The provisioning of arrived endpoints, each 600 ms after its arrival, while the audio stack
// writes the new endpoint's device properties. Arrivals wait in one queue for the whole process,
// in the order they came, which is the order they fall due (each waits the same delay). One
// thread of the library's own works the queue, an arrival at a time; it starts when an arrival
// finds none running and ends once the queue is empty. It holds the library loaded while it
// runs, so that a host may free the library with provisioning pending, and a storm of arrivals
// costs one thread rather than one each.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// How long after its arrival an endpoint is provisioned.
inline constexpr unsigned kArrivalDelayMs = 600;

// Queues the arrival and starts the worker when none runs. It holds a lock for the push and for
// the start of a thread and never waits otherwise, so the platform's notification thread is not
// held up. False when the arrival could not even be queued (no memory).
bool QueueArrival(const String& device_id);

// Starts the worker when arrivals wait and none runs. An arrival that found no thread (the
// process at its thread limit) waits for the next event that reaches the library: the next
// arrival, any other notification, a new service.
void ResumeArrivals();

}  // namespace Ostrel
