// The library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type: 2", ...).
// They are discarded unless a listener is set; a host may set one to see them.
//
// Inline code over the C interface's ostrel_set_trace_listener, compiled with the host's own
// compiler and C++ runtime.
#pragma once

#include <memory>
#include <mutex>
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

// The listener set through this header, and its context, as the C listener's context. Replacing
// it frees the old one once the C call has returned, from when it is no longer in use.
struct TraceBinding {
  TraceListener listener;
  void* context;

  static void OSTREL_CALL Forward(void* binding, const ostrel_char* text) noexcept {
    String copied;
    if (!CopyText(text, copied)) return;  // no memory: the text is dropped
    const auto* self = static_cast<const TraceBinding*>(binding);
    self->listener(copied, self->context);
  }
};

struct TraceBindings {
  std::mutex lock;  // serialises replacements
  TraceBinding* current = nullptr;
};

inline TraceBindings& TheTraceBindings() {
  static TraceBindings bindings;
  return bindings;
}

}  // namespace detail

// Replaces the listener; none (null) discards the texts. May be called at any time, from any
// thread but a listener's. Once it returns, no call of the listener it replaced is running or
// will start, so that the old listener's context may be freed: it waits for calls in progress.
// Without memory for the new listener the texts are discarded.
inline void SetTraceListener(TraceListener listener, void* context) noexcept {
  detail::TraceBindings& bindings = detail::TheTraceBindings();
  std::unique_ptr<detail::TraceBinding> next;
  if (listener) next.reset(new (std::nothrow) detail::TraceBinding{listener, context});
  std::lock_guard<std::mutex> hold(bindings.lock);
  ostrel_set_trace_listener(next ? &detail::TraceBinding::Forward : nullptr, next.get());
  std::unique_ptr<detail::TraceBinding> previous(bindings.current);
  bindings.current = next.release();
}

}  // namespace Ostrel
