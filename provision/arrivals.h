// The provisioning of arrived endpoints, each 600 ms after its arrival, while the audio stack
// writes the new endpoint's device properties. Arrivals wait in one queue for the whole process,
// in the order they came, which is the order they fall due (each waits the same delay). Threads
// of the library's own work the queue, at most three at once; each holds the library loaded while
// it runs, so that a host may free the library with provisioning pending, and a storm of arrivals
// costs three threads rather than one each.
//
// A worker takes the next arrival and waits out its delay: it is idle in that delay, and busy
// from the moment the arrival falls due until its provisioning is done. A provisioning may take
// long (a slow disk; the host's trace listener runs inside it), so no arrival is to wait behind
// one: a worker starts whenever an arrival waits in the queue and no worker is idle, up to the
// three. An arrival that comes while a worker is idle waits for that one, which, as it leaves its
// delay to provision, starts the next worker for what still waits. So an arrival during another's
// delay starts no thread of its own, and each is provisioned at its own due time, whatever the
// provisioning before it costs.
//
// Only when three provisionings are at work may an arrival fall due with no worker to take it. It
// then waits for the first of the three to end (behind the arrivals queued before it, each of
// which takes the next worker to come free), and is provisioned at once after it: late by what
// is left of that provisioning.
#pragma once

#include "ostrel/Text.h"

namespace Ostrel {

// How long after its arrival an endpoint is provisioned.
inline constexpr unsigned kArrivalDelayMs = 600;

// Queues the arrival and starts a worker when no worker is idle to take it. It holds a lock for
// the push alone, starts the thread after it and never waits otherwise, so the platform's
// notification thread is not held up. False when the arrival could not even be queued (no
// memory).
bool QueueArrival(const String& device_id);

// Starts a worker when arrivals wait and no worker is idle to take them. An arrival that found no
// thread (the process at its thread limit) waits for the next event that reaches the library: the
// next arrival, any other notification, a new service, a headset watcher's poll, a worker that
// leaves its delay or ends a provisioning.
void ResumeArrivals();

}  // namespace Ostrel
