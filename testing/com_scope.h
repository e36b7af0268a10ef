// COM on the calling thread, as a host has it, for as long as the scope lives: what the tests
// and the benchmarks run the library's calls under.
#pragma once

#include "platform/win32.h"

namespace ostrel_testing {

class ComScope {
 public:
  ComScope() : m_Result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_Result)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT m_Result;
};

}  // namespace ostrel_testing
