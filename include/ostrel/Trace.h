// The library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type: 2", ...).
// They are discarded unless a listener is set; a host may set one to see them.
#pragma once

#include "ostrel/Export.h"
#include "ostrel/Text.h"

namespace Ostrel {

// Called on whichever thread of the library sends the text, possibly on several at once.
using TraceListener = void (*)(const String& text, void* context);

// Replaces the listener; none (null) discards the texts. Set it while no service runs.
OSTREL_API void SetTraceListener(TraceListener listener, void* context);

}  // namespace Ostrel
