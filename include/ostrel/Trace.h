// The library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type: 2", ...).
// They are discarded unless a listener is set; a host may set one to see them.
//
// Inline code over the C interface's ostrel_set_trace_listener_with_release, compiled with the
// host's own compiler and C++ runtime, which needs nothing of that runtime's threads: a compiler
// whose C++ library has no std::mutex (mingw-w64's with the win32 thread model) takes it too.
#pragma once

#include <new>

#include "ostrel/Text.h"
#include "ostrel/detail/Texts.h"
#include "ostrel/ostrel_c.h"

namespace Ostrel {

// Called on whichever thread of the library sends the text (the host's own, the platform's
// notification thread, a watcher, a preset-registration thread), possibly on several at once;
// `text` is valid during the call only. A listener must return normally and promptly (one that
// throws ends the process, std::terminate). It may call the library (the texts that this sends
// come to the listener too), except to set the listener or to shut down, dispose or release a
// service: each of those waits for calls in progress, among them possibly the very call that
// makes it. On a preset-registration thread it runs on a stack of the process's default size
// (the reservation its executable names).
using TraceListener = void (*)(const String& text, void* context);

namespace detail {

// The listener set through this header, and its context, as the C listener's context. The library
// frees it (Release, this header's own code, so it is freed as it was made) once the listener has
// been replaced and no call of it can run: the header keeps no state, and needs no lock, of its
// own.
struct TraceBinding {
  TraceListener listener;
  void* context;

  static void OSTREL_CALL Forward(void* binding, const ostrel_char* text) noexcept {
    String copied;
    if (!CopyText(text, copied)) return;  // no memory: the text is dropped
    const auto* self = static_cast<const TraceBinding*>(binding);
    self->listener(copied, self->context);
  }

  static void OSTREL_CALL Release(void* binding) noexcept { delete static_cast<TraceBinding*>(binding); }
};

}  // namespace detail

// Replaces the listener; none (null) discards the texts. May be called at any time, from any
// thread but a listener's. Once it returns, no call of the listener it replaced is running or
// will start, so that the old listener's context may be freed: it waits for calls in progress.
// Without memory for the new listener the texts are discarded.
inline void SetTraceListener(TraceListener listener, void* context) noexcept {
  detail::TraceBinding* binding = nullptr;
  if (listener) binding = new (std::nothrow) detail::TraceBinding{listener, context};
  if (binding) {
    ostrel_set_trace_listener_with_release(&detail::TraceBinding::Forward, binding,
                                           &detail::TraceBinding::Release);
  } else {
    ostrel_set_trace_listener(nullptr, nullptr);
  }
}

}  // namespace Ostrel
