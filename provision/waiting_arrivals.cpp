#include "provision/waiting_arrivals.h"

#include <deque>
#include <mutex>
#include <utility>

#include "common/no_throw.h"
#include "platform/win32.h"
#include "provision/detached_thread.h"
#include "provision/preset_registration.h"

namespace Ostrel {
namespace {

struct WaitingArrival {
  String device_id;
  DWORD arrived;  // GetTickCount() at the arrival
};

struct Queue {
  std::mutex lock;
  std::deque<WaitingArrival> arrivals;
  bool worked = false;  // a thread is working the queue, and will until it is empty
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

// Takes over the queue when nobody works it; true when the caller is now the one who does.
bool TakeOver() {
  Queue& queue = TheQueue();
  std::lock_guard<std::mutex> hold(queue.lock);
  if (queue.worked || queue.arrivals.empty()) return false;
  queue.worked = true;
  return true;
}

// Provisions the waiting arrivals in order until none is left; run by the one thread that took
// the queue over, which gives it up in the same step that finds it empty.
void Drain() {
  Queue& queue = TheQueue();
  for (;;) {
    WaitingArrival next;
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (queue.arrivals.empty()) {
        queue.worked = false;
        return;
      }
      next = std::move(queue.arrivals.front());
      queue.arrivals.pop_front();
    }
    const DWORD waited = GetTickCount() - next.arrived;  // right across the counter's wrap too
    if (waited < kArrivalDelayMs) Sleep(kArrivalDelayMs - waited);
    NothingOnThrow([&] { InitRegistry(next.device_id); });
  }
}

// The worker: reads the queue and nothing else, and keeps the library loaded while it works, as
// a preset-registration thread does; it ends when the queue is empty.
DWORD WINAPI sWaitingArrivalsThread(LPVOID parameter) {
  HMODULE module = static_cast<HMODULE>(parameter);
  Drain();
  if (module) FreeLibraryAndExitThread(module, 0);
  return 0;
}

bool StartWorker() {
  HMODULE module = TakeLibraryReference();
  return StartDetachedThread(sWaitingArrivalsThread, module, module);
}

}  // namespace

bool QueueArrival(const String& device_id) {
  Queue& queue = TheQueue();
  const DWORD arrived = GetTickCount();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!NeutralOnThrow(false, [&] {
          queue.arrivals.push_back({device_id, arrived});
          return true;
        }))
      return false;
    if (queue.worked) return true;
    queue.worked = true;
  }
  if (!StartWorker()) {
    // The next preset-registration thread to finish takes the queue over.
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.worked = false;
  }
  return true;
}

void WorkWaitingArrivals() {
  if (TakeOver()) Drain();
}

}  // namespace Ostrel
