// What the registry needs of the kernel objects: a reference to an event that outlives the
// caller's handle (as the kernel's own reference does while a change notification is pending),
// and a way to hear about the end of the model's threads. Private to the model's kernel.
#pragma once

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

}  // namespace model::internal
