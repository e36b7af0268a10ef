// The library's own module: references that keep it loaded while code of its own may still run
// after the host has let it go.
#pragma once

#include "platform/win32.h"

namespace Ostrel {

// A reference to this library's module, or null when none could be taken. Whoever takes one
// drops it with FreeLibrary, or with FreeLibraryAndExitThread at the end of a thread of its own.
HMODULE TakeLibraryReference();

// Keeps the library loaded until the process ends, whatever FreeLibrary calls follow: for an
// object that the platform may still call and that the library cannot take back (a notification
// client whose registration could not be withdrawn). False when the module could not be pinned.
bool PinLibrary();

}  // namespace Ostrel
