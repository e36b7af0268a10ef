#include "provision/arrivals.h"

#include <memory>

#include "common/module.h"
#include "common/no_throw.h"
#include "platform/sync.h"
#include "platform/win32.h"
#include "provision/preset_registration.h"

namespace Ostrel {
namespace {

// The worker's stack: the process's default reservation. The library's own provisioning needs
// little (7 KiB at its deepest in the 32-bit build under Wine), but the host's trace listener runs
// on this stack with its runtime: a Python listener that prints a traceback took 10 KiB on the
// model, and Mono fences off the lowest 32 KiB of a thread it takes in. Windows' own .NET and
// Python runtimes may well want more than those, and the default costs only reserved address
// space (three workers at most), its pages committed as the stack reaches them.
constexpr SIZE_T kWorkerStack = 0;

// Each arrival is allocated by itself and freed once it is provisioned, so that the queue holds
// nothing while it is empty.
struct Arrival {
  String device_id;
  LONGLONG arrived;  // the high-resolution clock at the arrival
  Arrival* next;     // the one that came after it, while both wait in the queue
};

// The high-resolution clock. Its ticks tell a 600 ms delay to well under a millisecond, which
// GetTickCount's steps of 10 to 16 ms on Windows do not.
LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// When an arrival at `arrived` falls due, on the high-resolution clock.
LONGLONG DueTime(LONGLONG arrived) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return arrived + frequency.QuadPart * kArrivalDelayMs / 1000;
}

// Returns no earlier than `due`. Each pause is rounded up, so that it ends at or after the due
// time; a pause that ends early all the same is followed by another.
void WaitUntil(LONGLONG due) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (LONGLONG now = Now(); now < due; now = Now())
    Sleep(static_cast<DWORD>((due - now) * 1000 / frequency.QuadPart + 1));
}

// At most this many workers at once. One would do the provisioning of a few arrivals; a storm of
// them under Wine took one worker 1.9 to 2.2 s for 1000 endpoints (the common application data
// folder alone costs over a millisecond there), two 1.0 s and three 0.7 to 0.8 s. Wine commits a
// worker's whole stack and its own per-thread areas up front, about 4 MiB with the default
// reservation of 2 MiB; Windows commits only the pages a stack touches.
constexpr size_t kMaxWorkers = 3;

// `workers` counts the workers that run, `idle` those of them that are not inside a provisioning:
// a worker that has been started and not yet taken an arrival, and one that waits out an
// arrival's delay. Both change only under the lock, in the same step that starts a worker, that
// takes it out of its delay, that brings it back from a provisioning to the queue, or that finds
// the queue empty; so an arrival never waits for a worker that has already decided to end, nor
// behind a busy one while another could be started.
//
// The queue is a list through the arrivals themselves, constant-initialised: it is ready before
// anything runs, nothing of it is made when the library loads, and nothing is left of it when the
// library unloads with the queue empty, as it is by then (each worker holds the library loaded).
struct Queue {
  Lock lock;
  Arrival* first = nullptr;  // not taken by a worker yet, oldest first
  Arrival* last = nullptr;
  size_t workers = 0;
  size_t idle = 0;

  bool Empty() const { return first == nullptr; }
  void Push(Arrival* arrival) {
    arrival->next = nullptr;
    (first ? last->next : first) = arrival;
    last = arrival;
  }
  // The oldest arrival, now the caller's; null when none waits.
  Arrival* Pop() {
    Arrival* taken = first;
    if (taken) {
      first = taken->next;
      if (!first) last = nullptr;
    }
    return taken;
  }
};

Queue g_Queue;

bool ClaimWorkerLocked(Queue& queue);
void StartClaimedWorker(Queue& queue);

// One worker's life: it takes the arrivals in order, each provisioned no earlier than its due
// time, until it finds the queue empty. An arrival that is due already (in a storm, or behind a
// provisioning that took long) is taken and begun in one hold of the lock, so that the workers
// of a storm meet at the lock once per arrival.
void WorkTheQueue(Queue& queue) {
  LockGuard hold(queue.lock);
  while (Arrival* taken = queue.Pop()) {
    std::unique_ptr<Arrival> next(taken);
    const LONGLONG due = DueTime(next->arrived);
    if (Now() < due) {
      UnlockGuard pause(hold);
      WaitUntil(due);
    }
    // Busy from here: what waits behind this arrival gets a worker of its own.
    --queue.idle;
    const bool claimed = ClaimWorkerLocked(queue);
    {
      UnlockGuard work(hold);
      if (claimed) StartClaimedWorker(queue);
      // What throws (no memory) ends this endpoint's provisioning, not the others'.
      NothingOnThrow([&] { InitRegistry(next->device_id); });
      next.reset();
    }
    ++queue.idle;
  }
  --queue.idle;
  --queue.workers;
}

// A preset-registration thread. Reads the queue and nothing else of the library's state; owns the
// module reference it is given and drops it as it ends, by a call that does not return into the
// library's code.
DWORD WINAPI InitRegistryThread(LPVOID module) {
  WorkTheQueue(g_Queue);
  if (module) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
  return 0;
}

// Under the queue's lock: whether one more worker is to start, because an arrival waits and no
// worker is idle to take it, up to the limit. The worker is counted (as idle) from here, so that
// no other caller starts one for the same arrivals while it is being started. An idle worker
// takes the next arrival as it comes (or, when its own arrival falls due, claims the next worker
// then), so polls and notifications with nothing queued, and an arrival during another's delay,
// start no thread.
bool ClaimWorkerLocked(Queue& queue) {
  if (queue.Empty() || queue.idle > 0 || queue.workers >= kMaxWorkers) return false;
  ++queue.workers;
  ++queue.idle;
  return true;
}

// Starts the worker that ClaimWorkerLocked counted, outside the lock: creating a thread takes a
// while (under Wine, a round trip to its server), and the workers and the notifications are not to
// wait for it. A worker that cannot be started is no longer counted; the arrivals it was for wait
// for the next event, as those that found the process at its thread limit do.
void StartClaimedWorker(Queue& queue) {
  HMODULE module = TakeLibraryReference();
  HANDLE thread = CreateThread(nullptr, kWorkerStack, InitRegistryThread, module, 0, nullptr);
  if (thread) {
    CloseHandle(thread);
    return;
  }
  if (module) FreeLibrary(module);
  LockGuard hold(queue.lock);
  --queue.workers;
  --queue.idle;
}

}  // namespace

bool QueueArrival(const String& device_id) {
  Queue& queue = g_Queue;
  const LONGLONG arrived = Now();
  Arrival* arrival = NeutralOnThrow<Arrival*>(nullptr, [&] { return new Arrival{device_id, arrived, nullptr}; });
  if (!arrival) return false;
  bool claimed = false;
  {
    LockGuard hold(queue.lock);
    queue.Push(arrival);
    claimed = ClaimWorkerLocked(queue);
  }
  if (claimed) StartClaimedWorker(queue);
  return true;
}

void ResumeArrivals() {
  Queue& queue = g_Queue;
  bool claimed = false;
  {
    LockGuard hold(queue.lock);
    claimed = ClaimWorkerLocked(queue);
  }
  if (claimed) StartClaimedWorker(queue);
}

}  // namespace Ostrel
