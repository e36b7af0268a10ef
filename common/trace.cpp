#include "common/trace.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/text.h"

namespace Ostrel {
namespace {

// The listener and the calls of it in progress. Each setting of the listener starts a new
// generation; a call counts in the generation whose listener it runs. Setting a listener waits
// until no call of an earlier generation is left, so that once it returns the old listener is
// neither running nor about to run. Calls of the new listener never hold it up, so a steady
// stream of texts cannot keep a setter waiting, and a listener whose own work sends texts (it
// calls the library) adds calls of the current generation only.
using detail::TraceListener;

struct ListenerState {
  std::mutex lock;
  std::condition_variable call_ended;
  TraceListener listener = nullptr;
  void* context = nullptr;
  uint64_t generation = 0;
  long current_calls = 0;  // calls of the listener of `generation`
  long earlier_calls = 0;  // calls of listeners set before it
};

ListenerState& State() {
  static ListenerState state;
  return state;
}

// Whether a listener is set, read without the lock: a text that nobody would receive is not even
// made (it would cost its allocations on the way to the host's callbacks). A text sent while a
// listener is being set may go either way, as it may when the lock decides.
std::atomic<bool> g_Listening{false};

}  // namespace

void detail::SetTraceListener(TraceListener listener, void* context) {
  ListenerState& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  state.listener = listener;
  state.context = context;
  g_Listening.store(listener != nullptr, std::memory_order_release);
  ++state.generation;
  state.earlier_calls += state.current_calls;
  state.current_calls = 0;
  state.call_ended.wait(lock, [&] { return state.earlier_calls == 0; });
}

void Trace(const String& text) {
  if (!g_Listening.load(std::memory_order_acquire)) return;
  ListenerState& state = State();
  TraceListener listener;
  void* context;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state.lock);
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
      std::lock_guard<std::mutex> lock(state.lock);
      if (generation == state.generation) {
        --state.current_calls;
      } else if (--state.earlier_calls == 0) {
        state.call_ended.notify_all();
      }
    }
  } ended{state, generation};
  listener(context, text.c_str());
}

namespace {

// The text is made before it is sent, and dropped when it cannot be.
template <typename Detail>
void TraceJoined(const Char* prefix, const Detail& detail) {
  if (!g_Listening.load(std::memory_order_acquire)) return;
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
  if (!g_Listening.load(std::memory_order_acquire)) return;
  String digits;
  try {
    digits = Decimal(number);
  } catch (...) {
    return;
  }
  Trace(prefix, digits);
}

}  // namespace Ostrel
