#include "provision/detached_thread.h"

namespace Ostrel {
namespace {

// These threads need little stack; a small reservation lets a storm of arrivals start a thousand
// of them without exhausting a 32-bit address space.
constexpr SIZE_T kDetachedThreadStack = 128 * 1024;

}  // namespace

bool StartDetachedThread(LPTHREAD_START_ROUTINE body, void* parameter, HMODULE module) {
  HANDLE thread = CreateThread(nullptr, kDetachedThreadStack, body, parameter,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    if (module) FreeLibrary(module);
    return false;
  }
  CloseHandle(thread);
  return true;
}

}  // namespace Ostrel
