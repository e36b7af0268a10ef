#include "common/trace.h"

#include <mutex>

namespace Ostrel {
namespace {

std::mutex g_ListenerLock;
TraceListener g_Listener = nullptr;
void* g_ListenerContext = nullptr;

}  // namespace

void SetTraceListener(TraceListener listener, void* context) {
  std::lock_guard<std::mutex> lock(g_ListenerLock);
  g_Listener = listener;
  g_ListenerContext = context;
}

void Trace(const String& text) {
  TraceListener listener;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_ListenerLock);
    listener = g_Listener;
    context = g_ListenerContext;
  }
  if (listener) listener(text, context);
}

}  // namespace Ostrel
