// What the machine fixture's portable part (machine.cpp) shares with its two platform parts
// (machine_model.cpp, machine_windows.cpp): the two fakes' control functions, reached directly on
// the model and through the DLLs' exports on Windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testing/apo/fake_apo.h"
#include "testing/audio/audio_service.h"
#include "testing/machine.h"

namespace ostrel_testing {

struct Machine::Impl {
  AudioServiceControl audio;
  FakeApoControl apo;
  std::string load_reg_error;
  // What the fresh machine itself held once it was set up.
  Holdings at_start;
  // Windows: what AddFile and AddFolder created, in order, for the destructor to remove.
  std::vector<String> created_files;
  std::vector<String> created_folders;
  // Windows: the current directory to go back to, when a test changed it.
  String old_current_directory;
  // Windows: what puts the machine's settings that a test changed (a key's security, the shell's
  // folders) back as they were, in the order the changes were made.
  std::vector<std::function<void()>> undo;
};

// A complaint of the fixture that is not a test failure by itself (the call also returns false).
void ReportMachineProblem(const std::string& message);

// Reports what a machine still holds beyond `at_start` through the leak reporter.
void ReportLeftOpen(const Holdings& at_start, const Holdings& now);
// Reports what the test must fail for through the leak reporter (printed when none is set).
void ReportToTheTest(const std::string& message);

}  // namespace ostrel_testing
