// The diagnostic trace sink: the library hands it fixed texts, and it passes them to the
// listener that a host may set (ostrel/Trace.h), or discards them.
#pragma once

#include "ostrel/Text.h"
#include "ostrel/Trace.h"

namespace Ostrel {

void Trace(const String& text);

}  // namespace Ostrel
