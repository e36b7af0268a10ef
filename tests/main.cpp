#include <gtest/gtest.h>

#include "testing/crash_exit.h"
#include "testing/machine.h"
#include "testing/thread_exit.h"

#ifndef _WIN32
#include "platform/model/model.h"

namespace {

// A call the model does not implement fails loudly; in a test it is a failure of that test,
// unless the test expects it and installs a handler of its own.
class UnsupportedCallsFail : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    model::SetUnsupportedHandler([](const std::string& message) {
      ADD_FAILURE() << "the model met a call it does not implement: " << message;
    });
  }
  void OnTestEnd(const testing::TestInfo&) override { model::SetUnsupportedHandler(nullptr); }
};

}  // namespace
#else
namespace {

// How long the program waits at its end for the threads of its own code to end: those of the
// library (a preset-registration thread still in its delay), of the fakes, and GoogleTest's own.
constexpr DWORD kThreadsEndMs = 30000;

DWORD WINAPI RunTests(LPVOID result) {
  *static_cast<int*>(result) = RUN_ALL_TESTS();
  return 0;
}

// The tests run on a thread of their own, so that the thread GoogleTest starts to watch the
// thread that reports results ends with it; the program then ends only once no thread of its
// own is left (testing/thread_exit.h says why).
int RunTestsAndEndClean() {
  int result = 1;
  HANDLE tests = CreateThread(nullptr, 0, RunTests, &result, 0, nullptr);
  if (tests == nullptr) return RUN_ALL_TESTS();
  WaitForSingleObject(tests, INFINITE);
  CloseHandle(tests);
  return ostrel_await_programs_threads(kThreadsEndMs) == 0 ? result : 1;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  ostrel_exit_on_crash();
  testing::InitGoogleTest(&argc, argv);
#ifndef _WIN32
  testing::UnitTest::GetInstance()->listeners().Append(new UnsupportedCallsFail);
#endif
  // Every test ends with nothing of the platform left open (what the platform lets us count) and
  // with no complaint of the fake audio service.
  ostrel_testing::Machine::SetLeakReporter(
      [](const std::string& message) { ADD_FAILURE() << "the machine fixture: " << message; });
#ifndef _WIN32
  return RUN_ALL_TESTS();
#else
  return RunTestsAndEndClean();
#endif
}
