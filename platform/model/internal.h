// What the model's parts share among themselves: faults, accounting and reset. Not for users of
// the model (they use model.h).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/model/model.h"

namespace model::internal {

// Every model function starts with this: when the fault table says the call must fail now, it
// returns true with the error to report.
bool Fault(const char* function, int32_t* error);

// The fault check that opens a function that can fail: false when the call must fail now, with
// the error stored for GetLastError().
bool Proceed(const char* function);

// For the functions that cannot fail on Windows: a fault asked for them is a mistake of the test,
// said loudly, and the call is counted all the same.
void CountInfallible(const char* function);

// Declared first thing in a call that supports RunInsideNth: when the call goes, after its own
// locks are released, it runs the action that Fault() took for this call, if any.
struct CallEnd {
  CallEnd() = default;
  ~CallEnd();
  CallEnd(const CallEnd&) = delete;
  CallEnd& operator=(const CallEnd&) = delete;
};

// Whether the process is a 32-bit one on 64-bit Windows (SetWow64Process), for the parts that
// answer differently there (registry views, the file system redirector, IsWow64Process).
bool Wow64Process();
// Runs `hook` whenever SetWow64Process(true) makes the machine a 64-bit Windows, so that each part
// can add what such a Windows has (the 32-bit registry view's roots, the 32-bit system folder).
// Registered once per part.
void OnWow64Process(std::function<void()> hook);

// Counters behind GetCounts().
struct Counters {
  std::atomic<long> open_keys{0};
  std::atomic<long> open_handles{0};
  std::atomic<long> com_objects{0};
  std::atomic<long> cotaskmem_blocks{0};
  std::atomic<long> bstrs{0};
  std::atomic<long> com_initialized_threads{0};
  std::atomic<long> module_refs{0};
  std::atomic<long> running_threads{0};
  std::atomic<long> windows{0};
  std::atomic<long> held_locks{0};
  std::atomic<long> sleeping_threads{0};
};
Counters& GetCounters();

// Each part of the model registers how it throws its state away; Reset() runs them all.
void OnReset(std::function<void()> reset);

// The fold that the registry, the file system and the text functions share: the simple
// upper-case mapping of a UTF-16 unit (ASCII, Latin-1, Greek, Cyrillic and the other scripts
// with a one-to-one mapping), the same for every locale except where the locale says otherwise.
char16_t UpperCase(char16_t c);
// The inverse fold, for LCMAP_LOWERCASE.
char16_t LowerCase(char16_t c);

}  // namespace model::internal
