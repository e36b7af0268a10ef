#include <gtest/gtest.h>

#include "testing/crash_exit.h"

#ifndef _WIN32
#include "platform/model/model.h"
#include "testing/machine.h"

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
#endif

int main(int argc, char** argv) {
  ostrel_exit_on_crash();
  testing::InitGoogleTest(&argc, argv);
#ifndef _WIN32
  testing::UnitTest::GetInstance()->listeners().Append(new UnsupportedCallsFail);
  // Every test ends with nothing of the platform left open.
  ostrel_testing::Machine::SetLeakReporter(
      [](const std::string& message) { ADD_FAILURE() << "the machine fixture: " << message; });
#endif
  return RUN_ALL_TESTS();
}
