// The diagnostic trace sink: the library hands it fixed texts, and it passes them to the
// listener that a host may set (ostrel/Trace.h), or discards them.
#pragma once

#include "ostrel/Text.h"
#include "ostrel/Trace.h"

namespace Ostrel {

void Trace(const String& text);

// `prefix` followed by `detail`, or by `number` in decimal. A text that cannot be made (no
// memory) is not sent: tracing never ends an operation.
void Trace(const Char* prefix, const String& detail);
void Trace(const Char* prefix, const Char* detail);
void Trace(const Char* prefix, unsigned long long number);

}  // namespace Ostrel
