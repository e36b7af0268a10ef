// The diagnostic trace sink. The library hands it fixed texts ("AudioNotify, reg path is ...");
// it keeps nothing. A listener can be set to see them, which the example host and the tests do.
#pragma once

#include "ostrel/Export.h"
#include "ostrel/Text.h"

namespace Ostrel {

using TraceListener = void (*)(const String& text, void* context);

// Replaces the listener (none: texts are discarded). Set it while no service runs.
OSTREL_API void SetTraceListener(TraceListener listener, void* context);

void Trace(const String& text);

}  // namespace Ostrel
