#include "common/trace.h"

#include <cstdint>

#include "common/text.h"
#include "platform/sync.h"

namespace Ostrel {
namespace {

// The listener and the calls of it in progress. Each setting of the listener starts a new
// generation; a call counts in the generation whose listener it runs. Setting a listener waits
// until no call of an earlier generation is left, so that once it returns the old listener is
// neither running nor about to run, and its context may be released. Calls of the new listener
// never hold it up, so a steady stream of texts cannot keep a setter waiting, and a listener whose
// own work sends texts (it calls the library) adds calls of the current generation only.
using detail::TraceListener;
using detail::TraceRelease;

struct ListenerState {
  Lock lock;
  ConditionVariable call_ended;
  TraceListener listener = nullptr;
  void* context = nullptr;
  TraceRelease release = nullptr;  // the current listener's, called once it is replaced
  uint64_t generation = 0;
  long current_calls = 0;  // calls of the listener of `generation`
  long earlier_calls = 0;  // calls of listeners set before it
};

// Constant-initialised: the sink is ready before anything runs, and asks the C++ runtime for no
// guard and no destructor, which would leave something of it behind when the library unloads.
ListenerState g_State;

// Whether a listener is set, read without the lock: a text that nobody would receive is not even
// made (it would cost its allocations on the way to the host's callbacks). A text sent while a
// listener is being set may go either way, as it may when the lock decides.
SharedFlag g_Listening;

}  // namespace

void detail::SetTraceListener(TraceListener listener, void* context, TraceRelease release) {
  ListenerState& state = g_State;
  void* replaced_context;
  TraceRelease replaced_release;
  {
    LockGuard hold(state.lock);
    replaced_context = state.context;
    replaced_release = state.release;
    state.listener = listener;
    state.context = listener ? context : nullptr;
    state.release = listener ? release : nullptr;
    g_Listening.Set(listener != nullptr);
    ++state.generation;
    state.earlier_calls += state.current_calls;
    state.current_calls = 0;
    state.call_ended.SleepUntil(hold, [&] { return state.earlier_calls == 0; });
  }
  // Outside the lock: a release may call the library, and set the listener itself.
  if (replaced_release) replaced_release(replaced_context);
  if (!listener && release) release(context);
}

void Trace(const String& text) {
  if (!g_Listening.IsSet()) return;
  ListenerState& state = g_State;
  TraceListener listener;
  void* context;
  uint64_t generation;
  {
    LockGuard hold(state.lock);
    if (!state.listener) return;
    listener = state.listener;
    context = state.context;
    generation = state.generation;
    ++state.current_calls;
  }
  // Counted out however the call ends: a listener is not to throw, but one that does must not
  // leave a setter waiting for ever.
  struct Ended {
    ListenerState& state;
    uint64_t generation;
    ~Ended() {
      LockGuard hold(state.lock);
      if (generation == state.generation) {
        --state.current_calls;
      } else if (--state.earlier_calls == 0) {
        state.call_ended.WakeAll();
      }
    }
  } ended{state, generation};
  listener(context, text.c_str());
}

namespace {

// The text is made before it is sent, and dropped when it cannot be.
template <typename Detail>
void TraceJoined(const Char* prefix, const Detail& detail) {
  if (!g_Listening.IsSet()) return;
  String text;
  try {
    text = prefix;
    text += detail;
  } catch (...) {
    return;
  }
  Trace(text);
}

}  // namespace

void Trace(const Char* prefix, const String& detail) { TraceJoined(prefix, detail); }

void Trace(const Char* prefix, const Char* detail) { TraceJoined(prefix, detail); }

void Trace(const Char* prefix, unsigned long long number) {
  if (!g_Listening.IsSet()) return;
  String digits;
  try {
    digits = Decimal(number);
  } catch (...) {
    return;
  }
  Trace(prefix, digits);
}

}  // namespace Ostrel
