// What the machine fixture's portable part (machine.cpp) shares with its two platform parts
// (machine_model.cpp, machine_windows.cpp): the two fakes' control functions, reached directly on
// the model and through the DLLs' exports on Windows.
#pragma once

#include <string>
#include <vector>

#include "testing/apo/fake_apo.h"
#include "testing/audio/audio_service.h"
#include "testing/machine.h"

namespace ostrel_testing {

struct AudioControl {
  AudioService_ResetFunction reset = nullptr;
  AudioService_AddEndpointFunction add_endpoint = nullptr;
  AudioService_RemoveEndpointFunction remove_endpoint = nullptr;
  AudioService_SetStateFunction set_state = nullptr;
  AudioService_SetDefaultFunction set_default = nullptr;
  AudioService_SetPropertyFunction set_property = nullptr;
  AudioService_WaitIdleFunction wait_idle = nullptr;
  AudioService_FailFunction fail = nullptr;
  AudioService_LiveObjectsFunction live_objects = nullptr;
  AudioService_ShutdownFunction shutdown = nullptr;
  AudioService_AnnounceArrivalFunction announce_arrival = nullptr;
  AudioService_RegisteredClientFunction registered_client = nullptr;
};

struct ApoControl {
  FakeApo_ResetFunction reset = nullptr;
  FakeApo_AddEndpointFunction add_endpoint = nullptr;
  FakeApo_SetHeadsetFunction set_headset = nullptr;
  FakeApo_FailFunction fail = nullptr;
  FakeApo_OutstandingFunction outstanding = nullptr;
  FakeApo_UnregisterFunction unregister = nullptr;
};

struct Machine::Impl {
  AudioControl audio;
  ApoControl apo;
  std::string load_reg_error;
  // What the fresh machine itself held once it was set up.
  Holdings at_start;
  // Windows: what AddFile and AddFolder created, in order, for the destructor to remove.
  std::vector<String> created_files;
  std::vector<String> created_folders;
  // Windows: the current directory to go back to, when a test changed it.
  String old_current_directory;
};

// A complaint of the fixture that is not a test failure by itself (the call also returns false).
void ReportMachineProblem(const std::string& message);

// Reports what a machine still holds beyond `at_start` through the leak reporter.
void ReportLeftOpen(const Holdings& at_start, const Holdings& now);

}  // namespace ostrel_testing
