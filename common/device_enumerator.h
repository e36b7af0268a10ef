// Making a Core Audio device enumerator, the way every part of the library does it.
#pragma once

#include "common/names.h"
#include "common/owners.h"

namespace Ostrel {

// In the calling thread's COM apartment; empty when COM is not initialised there or the class
// cannot be made.
inline ComPtr<IMMDeviceEnumerator> CreateDeviceEnumerator(DWORD class_context = kClassContextAll) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  Filled(CoCreateInstance(kCLSID_MMDeviceEnumerator, nullptr, class_context, kIID_IMMDeviceEnumerator,
                          enumerator.put_void()),
         enumerator);
  return enumerator;
}

}  // namespace Ostrel
