// A scenario: timed events that the monitor plays on a modelled machine.
//
//   # comment
//   <seconds> headset plug|unplug [<apo endpoint index>]
//   <seconds> add <GUID> [render|capture]
//   <seconds> remove <GUID>
//   <seconds> state <GUID> active|disabled|notpresent|unplugged
//   <seconds> default <GUID>|none [render|capture] [console|multimedia|communications|all]
//   <seconds> set "<HKLM\key>" "<value name>" dword:<hex>|"<text>"
//   <seconds> file "<path>"
//   <seconds> end
//
// Times count from the start of the run, in seconds with decimals, and never go backwards.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace ostrel_monitor {

using String = std::basic_string<WCHAR>;

struct Event {
  enum Kind { kHeadset, kAdd, kRemove, kState, kDefault, kSet, kFile, kEnd };
  Kind kind = kEnd;
  int line = 0;
  double seconds = 0;
  bool plugged = false;      // headset
  int index = 0;             // headset: APO endpoint index
  String guid;               // add, remove, state, default (empty: none)
  EDataFlow flow = eRender;  // add, default
  int role = -1;             // default: one role, or -1 for all
  DWORD state = DEVICE_STATE_ACTIVE;
  String key;                // set: path under HKEY_LOCAL_MACHINE
  String name;               // set
  bool is_dword = false;     // set
  DWORD dword = 0;           // set
  String text;               // set (string), file (path)
};

struct ScenarioError {
  int line = 0;
  std::string message;
};

// Parses the whole text; false with the first error, and no events, when a line is malformed.
bool ParseScenario(const std::string& text, std::vector<Event>* events, ScenarioError* error);

String Widen(const std::string& utf8);
std::string Narrow(const String& text);  // UTF-8

}  // namespace ostrel_monitor
