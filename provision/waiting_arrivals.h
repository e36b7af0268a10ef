// Arrivals whose own preset-registration thread could not be started (the process is at its
// thread limit, say, in a storm of arrivals). They wait here with the time they came and are
// provisioned in order, each no earlier than 600 ms after its arrival, by one thread at a time:
// a worker of the library's own, or, when not even that one can be started, the next
// preset-registration thread that has finished its own endpoint. No arrival is lost for want of
// a thread as long as some thread of the library runs later.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// Adds the arrival and sees that a thread works the queue. Holds a lock only for the push and
// never waits, so the platform's notification thread is not held up. False when the arrival
// could not even be queued (no memory).
bool QueueArrival(const String& device_id);

// For a preset-registration thread that is done with its own endpoint: works the queue when no
// other thread does, until it is empty.
void WorkWaitingArrivals();

}  // namespace Ostrel
