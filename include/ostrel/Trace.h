// The library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type: 2", ...).
// They are discarded unless a listener is set; a host may set one to see them.
#pragma once

#include "ostrel/Export.h"
#include "ostrel/Text.h"

namespace Ostrel {

// Called on whichever thread of the library sends the text (the host's own, the platform's
// notification thread, a watcher, the preset-registration thread), possibly on several at once;
// `text` is valid during the call only. A listener must return normally and promptly. It may call
// the library (the texts that this sends come to the listener too), except to set the listener
// or to shut down, dispose or release a service: each of those waits for calls in progress,
// among them possibly the very call that makes it. On the preset-registration thread it runs on a
// stack of 128 KiB.
using TraceListener = void (*)(const String& text, void* context);

// Replaces the listener; none (null) discards the texts. May be called at any time, from any
// thread but a listener's. Once it returns, no call of the listener it replaced is running or
// will start, so that the old listener's context may be freed: it waits for calls in progress.
OSTREL_API void SetTraceListener(TraceListener listener, void* context);

}  // namespace Ostrel
