// What the registry and the message queues need of the kernel objects: a reference to an event
// that outlives the caller's handle (as the kernel's own reference does while a change
// notification is pending), a way to hear about the end of the model's threads, and a wait that
// also ends on a condition of its caller's. Private to the model's kernel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/model/internal.h"

namespace model::internal {

struct KernelObject;
using EventReference = std::shared_ptr<KernelObject>;

// The event behind `handle`, or null when the handle is not an open event.
EventReference ReferenceEvent(HANDLE handle);
void SignalEvent(const EventReference& event);
void UnsignalEvent(const EventReference& event);

// The calling thread's id, as GetCurrentThreadId() gives it, without counting a call.
DWORD CurrentThreadId();

// Runs `hook` with the thread's id whenever a thread started with CreateThread ends, just before
// its handle is signalled. Registered once per part.
void OnThreadExit(std::function<void(DWORD thread_id)> hook);

// Waits as WaitForMultipleObjects does for any one of `handles` (the lowest signalled index
// wins), and for `ready` besides, which is asked under the kernel's lock after the objects, as if
// it were one more object at index `count`: its true ends the wait with WAIT_OBJECT_0 + count.
// Whatever can turn `ready` true calls WakeWaiters() once it has (never with a lock that `ready`
// takes held, since `ready` runs under the kernel's lock). `milliseconds` is machine time.
DWORD WaitForAnyOr(DWORD count, const HANDLE* handles, DWORD milliseconds,
                   const std::function<bool()>& ready);
void WakeWaiters();

// The machine's clock in milliseconds, as GetTickCount() gives it, without counting a call.
DWORD TickCount();

// The real time that `milliseconds` of the machine's clock take (model::SetClockRate).
std::chrono::microseconds RealSpan(DWORD milliseconds);

}  // namespace model::internal
