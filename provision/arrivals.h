// The provisioning of arrived endpoints, each 600 ms after its arrival, while the audio stack
// writes the new endpoint's device properties. Arrivals wait in one queue for the whole process,
// in the order they came, which is the order they fall due (each waits the same delay). Threads
// of the library's own work the queue, at most three at once, each taking the next arrival in
// turn; one starts when an arrival waits behind those taken, and each ends once the queue is
// empty. Each holds the library loaded while it runs, so that a host may free the library with
// provisioning pending, and a storm of arrivals costs three threads rather than one each.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// How long after its arrival an endpoint is provisioned.
inline constexpr unsigned kArrivalDelayMs = 600;

// Queues the arrival and starts a worker when the arrival waits behind those taken. It holds a lock for the push and for
// the start of a thread and never waits otherwise, so the platform's notification thread is not
// held up. False when the arrival could not even be queued (no memory).
bool QueueArrival(const String& device_id);

// Starts a worker when arrivals wait and too few run. An arrival that found no thread (the
// process at its thread limit) waits for the next event that reaches the library: the next
// arrival, any other notification, a new service, a headset watcher's poll.
void ResumeArrivals();

}  // namespace Ostrel
