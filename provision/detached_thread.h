// Threads that the library starts and nobody waits for: the preset-registration threads and the
// worker of the waiting arrivals. Each holds a reference to the library's module, so that a host
// may free the library while such a thread still runs; the thread drops the reference as it ends,
// with FreeLibraryAndExitThread, which does not return into the library's code.
#pragma once

#include "common/module.h"
#include "platform/win32.h"

namespace Ostrel {

// Starts `body(parameter)` on a thread of its own, with a small stack reservation, and closes the
// thread's handle. The thread then owns `module` (a reference from TakeLibraryReference, or
// null); when it cannot be started, the reference is dropped here and the answer is false.
bool StartDetachedThread(LPTHREAD_START_ROUTINE body, void* parameter, HMODULE module);

}  // namespace Ostrel
