// The diagnostic trace sink: the library hands it fixed texts, and it passes them to the
// listener that a host may set (ostrel_set_trace_listener), or discards them.
#pragma once

#include "ostrel/Text.h"
#include "ostrel/ostrel_c.h"

namespace Ostrel {
namespace detail {

// The host's listener as the C interface takes it: called on whichever thread of the library
// sends the text, possibly on several at once, with the zero-terminated text, valid during the
// call only.
using TraceListener = ostrel_trace_listener;

// What frees a listener's context once the sink is done with it; none for a context that the
// host frees itself.
using TraceRelease = ostrel_trace_release;

// Replaces the listener; none (null) discards the texts. Once it returns, no call of the listener
// it replaced is running or will start: it waits for calls in progress, so it must not be called
// from inside a listener. It then calls the replaced listener's release with its context, and,
// when the new listener is none, the new release with the new context at once.
void SetTraceListener(TraceListener listener, void* context, TraceRelease release);

}  // namespace detail

void Trace(const String& text);

// `prefix` followed by `detail`, or by `number` in decimal. A text that cannot be made (no
// memory) is not sent: tracing never ends an operation.
void Trace(const Char* prefix, const String& detail);
void Trace(const Char* prefix, const Char* detail);
void Trace(const Char* prefix, unsigned long long number);

}  // namespace Ostrel
