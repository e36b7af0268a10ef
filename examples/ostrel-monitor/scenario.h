// A scenario: timed events that the monitor plays on a modelled machine.
//
//   <seconds> headset plug|unplug <APO endpoint index>
//   <seconds> add <GUID> [render|capture]
//   <seconds> remove <GUID>
//   <seconds> state <GUID> active|disabled|notpresent|unplugged
//   <seconds> default <GUID>|none [render|capture] [console|multimedia|communications|all]
//   <seconds> set "<HKLM\key>" "<value name>" dword:<hex>|"<text>"
//   <seconds> file "<path>"
//   <seconds> end
//
// Times count from the start of the run and never go backwards; '#' outside quotes starts a
// comment. Nothing follows 'end'. Events at time 0 prepare the machine before the host starts (a
// headset event then gives the jack's state at the start). Parsing checks the words; CheckScenario then checks the events
// against the machine they will run on, so that every fault is found before anything runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace ostrel_monitor {

struct Event {
  enum Kind { kHeadset, kAdd, kRemove, kState, kDefault, kSet, kFile, kEnd };
  Kind kind = kEnd;
  int line = 0;
  int64_t milliseconds = 0;
  bool plugged = false;      // headset
  size_t index = 0;          // headset: the APO component's endpoint
  String guid;               // add, remove, state, default (empty: none)
  EDataFlow flow = eRender;  // add, default; remove and state once checked
  int role = -1;             // default: one role, or -1 for all
  DWORD state = DEVICE_STATE_ACTIVE;
  String key;                // set: path under HKEY_LOCAL_MACHINE
  String name;               // set: empty for the key's default value
  bool is_dword = false;     // set
  DWORD dword = 0;           // set
  String text;               // set (a string), file (the path)
};

struct ScenarioError {
  int line = 1;
  std::string message;
};

// Parses the whole text; false with the first fault, and no events, when a line is faulty or
// the scenario holds no event at all.
bool ParseScenario(const std::string& text, std::vector<Event>* events, ScenarioError* error);

// An audio endpoint that the machine has before the scenario starts.
struct MachineEndpoint {
  String guid;
  EDataFlow flow = eRender;
};

// Checks the events against the machine, following the endpoints that they add and remove:
// remove, state and default name an endpoint present at that point (default one of its flow),
// and a headset event names one of the APO component's endpoints, which are the render endpoints
// present once the events at time 0 have run. Fills in the flow of remove and state events.
bool CheckScenario(std::vector<Event>* events, const std::vector<MachineEndpoint>& endpoints,
                   ScenarioError* error);

}  // namespace ostrel_monitor
