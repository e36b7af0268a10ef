#include "common/module.h"

namespace Ostrel {
namespace {

// Any address inside the library names its module.
LPCWSTR AddressInTheLibrary() { return reinterpret_cast<LPCWSTR>(&TakeLibraryReference); }

}  // namespace

HMODULE TakeLibraryReference() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, AddressInTheLibrary(), &module))
    return nullptr;
  return module;
}

bool PinLibrary() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            AddressInTheLibrary(), &module) != FALSE;
}

}  // namespace Ostrel
