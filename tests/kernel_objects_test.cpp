// Kernel objects, threads, the module reference and text comparison as the library relies on
// them. Written against the Win32 API alone, so that the same tests check the model natively and
// Windows in the Windows build; the model-only part at the end checks fault injection,
// accounting and what the model refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32.h"
#ifndef _WIN32
#  include "platform/model/model.h"
#endif

namespace {

using String = std::basic_string<WCHAR>;

// Upper bound for waits that are expected to succeed. A working run returns as soon as the object
// is signalled, so the five seconds are spent only when something is broken, and the test then
// fails instead of hanging.
constexpr DWORD kPatienceMs = 5000;
// Stored as the last error before a call that should fail, so that the code read afterwards must
// have been set by that call and is not left over from an earlier one.
constexpr DWORD kSentinel = 0xdeadbeef;

// Events and thread handles for one test, closed at its end.
class KernelTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test body early, so handles are closed on that path too.
  // A test that closes a handle itself must not register it here, because it would be closed a
  // second time.
  void TearDown() override {
    for (HANDLE handle : m_Handles) CloseHandle(handle);
  }
  // The helper returns a value, and googletest's ASSERT macros work only in functions returning
  // void. A failed creation is therefore recorded with EXPECT and the test carries on.
  HANDLE NewEvent(bool manual_reset, bool signalled) {
    HANDLE event = CreateEventW(nullptr, manual_reset, signalled, nullptr);
    EXPECT_NE(nullptr, event);
    m_Handles.push_back(event);
    return event;
  }
  // Takes over the closing of a handle made elsewhere and passes it back, so that it can wrap a
  // CreateThread call in one expression.
  HANDLE Keep(HANDLE handle) {
    m_Handles.push_back(handle);
    return handle;
  }
  std::vector<HANDLE> m_Handles;
};

// ---- Events and waits --------------------------------------------------------------------------

TEST_F(KernelTest, AManualResetEventStaysSignalledUntilReset) {
  HANDLE event = NewEvent(true, false);
  // A timeout of 0 makes the wait a poll that returns at once. The cast is there because
  // WAIT_TIMEOUT is a signed constant in the Windows headers while the function returns a DWORD.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  // The second wait is the point: a manual-reset event is not consumed by the wait it satisfies.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  // Checks the initial state argument as well: this event is signalled without any SetEvent.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(NewEvent(true, true), 0));
}

TEST_F(KernelTest, AnAutoResetEventReleasesOneWait) {
  // Starts signalled, so the first wait succeeds and resets the event, and the second one finds
  // nothing.
  HANDLE event = NewEvent(false, true);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(SetEvent(event));  // not counted: still one wait released
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
}

TEST_F(KernelTest, AWaitTimesOutAfterItsTime) {
  HANDLE event = NewEvent(true, false);
  // The tick count is unsigned, so the subtraction below gives the right span even if the count
  // wraps round to zero in between.
  const DWORD start = GetTickCount();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 100));
  // GetTickCount moves in steps of up to 16 ms on Windows.
  EXPECT_GE(GetTickCount() - start, 80u);
}

TEST_F(KernelTest, WaitingForAnyReturnsTheLowestSignalledIndex) {
  struct Case {
    // Indexes of the events to signal before the wait. An empty list leaves all three unsignalled,
    // and the wait must time out.
    std::vector<int> signalled;
    DWORD result;
  };
  const Case cases[] = {
      {{1, 2}, WAIT_OBJECT_0 + 1},
      {{0, 2}, WAIT_OBJECT_0},
      {{2}, WAIT_OBJECT_0 + 2},
      {{0, 1, 2}, WAIT_OBJECT_0},
      {{}, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // New events for each case, so no signal carries over from the one before. They are
    // manual-reset, so the result depends only on which are signalled and not on what a wait has
    // consumed.
    HANDLE events[3] = {NewEvent(true, false), NewEvent(true, false), NewEvent(true, false)};
    for (int index : c.signalled) SetEvent(events[index]);
    EXPECT_EQ(c.result, WaitForMultipleObjects(3, events, FALSE, 0));
  }
}

TEST_F(KernelTest, WaitingForAnyConsumesOnlyTheAutoResetEventItReturns) {
  // Both start signalled. The first wait returns index 0 and resets that event alone, the second
  // then finds index 1, and the third finds neither. Had the first wait reset both, the second
  // would time out.
  HANDLE events[2] = {NewEvent(false, true), NewEvent(false, true)};
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, events, FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, events, FALSE, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, events, FALSE, 0));
}

TEST_F(KernelTest, WaitingForAllNeedsEveryObjectAndConsumesNothingUntilThen) {
  HANDLE events[2] = {NewEvent(false, true), NewEvent(false, false)};
  // Only the first event is signalled, so waiting for all fails. It must not take the first
  // event's signal on the way.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, events, TRUE, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[0], 0));  // still signalled until now
  // The single wait above has just consumed this event's signal, so it has to be set again before
  // both can be signalled together.
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, events, TRUE, 0));
  // Once the wait for all succeeds it resets both auto-reset events, which these two polls
  // confirm.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(events[0], 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(events[1], 0));
}

TEST_F(KernelTest, ClosedHandlesAreInvalid) {
  // Made first: a handle made after the close could take the closed one's value.
  HANDLE open = NewEvent(true, true);
  // Made directly and not through NewEvent, because the test closes it itself and TearDown must
  // not close the same value again.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  SetLastError(kSentinel);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The open event comes first and is signalled, so a wait that stopped at the first signalled
  // object would return index 0. One invalid handle must fail the whole call.
  HANDLE with_closed[2] = {open, event};
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, with_closed, FALSE, 0));
}

// ---- Threads -----------------------------------------------------------------------------------

struct Gate {
  // Borrowed from the test, which creates the event and closes it after the thread has ended.
  HANDLE go;
  // The thread writes this and the next field. The test reads them only after waiting on the
  // thread handle, so no lock is needed.
  DWORD seen_id = 0;
  bool ran = false;
};

// The parameter points to a Gate on the test's stack, so the test has to wait for this thread
// before it returns. The thread's own wait is bounded and its result ignored: if the gate is not
// opened, the thread still ends after kPatienceMs and sets `ran`.
DWORD WINAPI WaitForGo(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->seen_id = GetCurrentThreadId();
  WaitForSingleObject(gate->go, kPatienceMs);
  gate->ran = true;
  return 0;
}

DWORD WINAPI SetTheEvent(LPVOID parameter) {
  // Gives the creating thread time to enter its wait, so that the event is normally set while
  // somebody is waiting. The test passes in either order, since the event keeps its signal.
  Sleep(20);
  SetEvent(static_cast<HANDLE>(parameter));
  return 0;
}

TEST_F(KernelTest, AThreadHandleIsSignalledWhenTheThreadEnds) {
  Gate gate{NewEvent(true, false)};
  // CreateThread has to overwrite this. The id is compared below with the one the thread saw for
  // itself.
  DWORD id = kSentinel;
  HANDLE thread = Keep(CreateThread(nullptr, 0, &WaitForGo, &gate, 0, &id));
  ASSERT_NE(nullptr, thread);
  // The thread is held at the gate, so its handle must stay unsignalled for these 50 ms.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 50));
  SetEvent(gate.go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  EXPECT_TRUE(gate.ran);
  EXPECT_EQ(id, gate.seen_id);
  EXPECT_NE(GetCurrentThreadId(), id);
  // An ended thread stays signalled.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
}

TEST_F(KernelTest, AnEventSetOnAnotherThreadEndsAWait) {
  HANDLE event = NewEvent(false, false);
  HANDLE thread = Keep(CreateThread(nullptr, 0, &SetTheEvent, event, 0, nullptr));
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kPatienceMs));
  // Setting the event is the thread's last use of it. Waiting for the thread as well keeps
  // TearDown from closing the event while the thread might still be using it.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
}

// Uses about `bytes` of stack, in frames the compiler probes page by page.
DWORD UseStack(size_t bytes) {
  // Volatile, so that the compiler has to keep the block and the writes to both of its ends.
  volatile char block[8 * 1024];
  block[0] = 1;
  block[sizeof(block) - 1] = 2;
  if (bytes <= sizeof(block)) return block[0];
  // The block is read after the inner call returns, so each frame stays in use during the
  // recursion and the call cannot become a loop. The innermost frame returns 1 and each outer one
  // adds 2: for 16 KB that is two frames and a result of 3.
  return UseStack(bytes - sizeof(block)) + block[sizeof(block) - 1];
}

// Carries the request to the thread and the answer back. It lives on the test's stack, so the
// thread must have ended before it goes out of scope.
struct StackUse {
  size_t bytes;
  DWORD result = 0;
};

DWORD WINAPI UseTheStack(LPVOID parameter) {
  auto* use = static_cast<StackUse*>(parameter);
  use->result = UseStack(use->bytes);
  return 0;
}

TEST_F(KernelTest, AThreadGetsTheStackItAsksFor) {
  struct Case {
    // With STACK_SIZE_PARAM_IS_A_RESERVATION this is the address space reserved for the stack;
    // without it, the amount committed at the start. 0 asks for the default.
    SIZE_T stack_size;
    DWORD flags;
    size_t used;
  };
  const Case cases[] = {
      {0, 0, 256 * 1024},                                              // the default reservation
      {4 << 20, STACK_SIZE_PARAM_IS_A_RESERVATION, 3 << 20},           // a reservation
      {4 << 20, 0, 3 << 20},                                           // a commitment beyond it
      {64 * 1024, STACK_SIZE_PARAM_IS_A_RESERVATION, 16 * 1024},       // a small one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stack " << c.stack_size << " flags " << c.flags);
    StackUse use{c.used};
    HANDLE thread = Keep(CreateThread(nullptr, c.stack_size, &UseTheStack, &use, c.flags, nullptr));
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
    // Shows that the recursion reached its full depth. For 256 KB, (262144 - 1) / 8192 is 31, so 1
    // + 2 * 31 = 63: one innermost frame and 31 outer ones. The - 1 matches the `<=` in UseStack,
    // where an exact multiple of 8 KB needs no extra frame.
    EXPECT_EQ(static_cast<DWORD>(1 + 2 * ((c.used - 1) / (8 * 1024))), use.result);
  }
}

TEST_F(KernelTest, SleepAndTheTickCountMoveTogether) {
  const DWORD start = GetTickCount();
  Sleep(100);
  EXPECT_GE(GetTickCount() - start, 80u);
}

// The high-resolution clock moves forward with Sleep, at the frequency it states.
TEST_F(KernelTest, ThePerformanceCounterMovesWithSleep) {
  LARGE_INTEGER frequency, start, end;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // More than 1000 counts a second means that the counter resolves less than a millisecond.
  ASSERT_GT(frequency.QuadPart, 1000);
  ASSERT_TRUE(QueryPerformanceCounter(&start));
  Sleep(100);
  ASSERT_TRUE(QueryPerformanceCounter(&end));
  // Multiplying before dividing keeps the fraction of a second. At 10,000,000 counts a second, a
  // difference of 1,000,000 gives 100 ms; dividing first would give 0.
  const LONGLONG elapsed_ms = (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
  // Tighter than the 80 used with GetTickCount, because this counter does not move in coarse
  // steps. The upper bound leaves room for a busy machine but still catches a counter that does
  // not match its stated frequency.
  EXPECT_GE(elapsed_ms, 95);
  EXPECT_LT(elapsed_ms, 5000);
}

// ---- Slim reader/writer locks and condition variables -----------------------------------------

// Ready without a call: a constant initialisation makes both.
SRWLOCK g_StaticLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_StaticCondition = CONDITION_VARIABLE_INIT;

// Threads that add to a shared count under a lock, with a pause between the read and the write
// that a lock which let two in at once would lose additions in.
struct Adders {
  SRWLOCK lock = SRWLOCK_INIT;
  long count = 0;
  static constexpr int kRounds = 200;
};

DWORD WINAPI AddUnderTheLock(LPVOID parameter) {
  auto* adders = static_cast<Adders*>(parameter);
  for (int i = 0; i < Adders::kRounds; ++i) {
    AcquireSRWLockExclusive(&adders->lock);
    const long seen = adders->count;
    Sleep(0);
    adders->count = seen + 1;
    ReleaseSRWLockExclusive(&adders->lock);
  }
  return 0;
}

TEST_F(KernelTest, AnExclusiveLockLetsOneThreadInAtATime) {
  Adders adders;
  InitializeSRWLock(&adders.lock);
  HANDLE threads[4];
  for (HANDLE& thread : threads) {
    thread = Keep(CreateThread(nullptr, 0, &AddUnderTheLock, &adders, 0, nullptr));
    ASSERT_NE(nullptr, thread);
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 4 * kPatienceMs));
  EXPECT_EQ(4L * Adders::kRounds, adders.count);
}

// A thread that takes a lock shared, says so, and holds it until told to let go.
struct SharedHolder {
  SRWLOCK* lock;
  HANDLE holding;
  HANDLE let_go;
};

DWORD WINAPI HoldShared(LPVOID parameter) {
  auto* holder = static_cast<SharedHolder*>(parameter);
  AcquireSRWLockShared(holder->lock);
  SetEvent(holder->holding);
  WaitForSingleObject(holder->let_go, kPatienceMs);
  ReleaseSRWLockShared(holder->lock);
  return 0;
}

struct ExclusiveTaker {
  SRWLOCK* lock;
  HANDLE taken;
};

DWORD WINAPI TakeExclusive(LPVOID parameter) {
  auto* taker = static_cast<ExclusiveTaker*>(parameter);
  AcquireSRWLockExclusive(taker->lock);
  SetEvent(taker->taken);
  ReleaseSRWLockExclusive(taker->lock);
  return 0;
}

// Shared holders hold the lock together; an exclusive one waits until the last of them is gone.
TEST_F(KernelTest, SharedHoldersShareTheLockAndKeepAnExclusiveOneOut) {
  SRWLOCK lock = SRWLOCK_INIT;
  SharedHolder first{&lock, NewEvent(true, false), NewEvent(true, false)};
  SharedHolder second{&lock, NewEvent(true, false), NewEvent(true, false)};
  ASSERT_NE(nullptr, Keep(CreateThread(nullptr, 0, &HoldShared, &first, 0, nullptr)));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.holding, kPatienceMs));
  HANDLE second_thread = Keep(CreateThread(nullptr, 0, &HoldShared, &second, 0, nullptr));
  ASSERT_NE(nullptr, second_thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.holding, kPatienceMs)) << "the second shared holder waited";

  ExclusiveTaker taker{&lock, NewEvent(true, false)};
  HANDLE taker_thread = Keep(CreateThread(nullptr, 0, &TakeExclusive, &taker, 0, nullptr));
  ASSERT_NE(nullptr, taker_thread);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(taker.taken, 100));
  SetEvent(first.let_go);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(taker.taken, 100));
  SetEvent(second.let_go);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taker.taken, kPatienceMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taker_thread, kPatienceMs));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second_thread, kPatienceMs));
}

// A sleep that nobody ends times out after its time, with the lock held again; one of no time
// only lets the lock go and takes it back. A wake sent while nobody slept is not kept for later.
TEST_F(KernelTest, ASleepOnAConditionVariableTimesOutWithTheLockHeldAgain) {
  struct Case {
    DWORD milliseconds;
    DWORD at_least;
  };
  const Case cases[] = {{0, 0}, {100, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.milliseconds << " ms");
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE condition;
    InitializeConditionVariable(&condition);
    WakeConditionVariable(&condition);
    WakeAllConditionVariable(&condition);
    AcquireSRWLockExclusive(&lock);
    const DWORD start = GetTickCount();
    SetLastError(kSentinel);
    EXPECT_FALSE(SleepConditionVariableSRW(&condition, &lock, c.milliseconds, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
    EXPECT_GE(GetTickCount() - start, c.at_least);
    // Held again: another thread cannot take it until it is released here.
    ExclusiveTaker taker{&lock, NewEvent(true, false)};
    HANDLE thread = Keep(CreateThread(nullptr, 0, &TakeExclusive, &taker, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(taker.taken, 50));
    ReleaseSRWLockExclusive(&lock);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  }
}

// Threads that sleep on a condition variable until woken (or until the patience runs out), each
// counted under the lock first: once the count is seen under the lock, every counted thread has
// let the lock go inside its sleep, so a wake sent now reaches it.
struct Sleepers {
  SRWLOCK* lock;
  CONDITION_VARIABLE* condition;
  ULONG flags;
  int asleep = 0;
  int woken = 0;
  int timed_out = 0;
};

DWORD WINAPI SleepUntilWoken(LPVOID parameter) {
  auto* sleepers = static_cast<Sleepers*>(parameter);
  const bool shared = sleepers->flags & CONDITION_VARIABLE_LOCKMODE_SHARED;
  // A shared holder cannot write the counts safely with other shared holders about: it takes the
  // lock exclusively to count, and shared to sleep.
  AcquireSRWLockExclusive(sleepers->lock);
  ++sleepers->asleep;
  if (shared) {
    ReleaseSRWLockExclusive(sleepers->lock);
    AcquireSRWLockShared(sleepers->lock);
  }
  const BOOL woken = SleepConditionVariableSRW(sleepers->condition, sleepers->lock, kPatienceMs, sleepers->flags);
  if (shared) {
    ReleaseSRWLockShared(sleepers->lock);
    AcquireSRWLockExclusive(sleepers->lock);
  }
  if (woken)
    ++sleepers->woken;
  else
    ++sleepers->timed_out;
  ReleaseSRWLockExclusive(sleepers->lock);
  return 0;
}

// What the test reads of the counts, under the lock.
struct SleeperCounts {
  int asleep;
  int woken;
  int timed_out;
};

SleeperCounts Look(Sleepers& sleepers) {
  AcquireSRWLockExclusive(sleepers.lock);
  SleeperCounts counts{sleepers.asleep, sleepers.woken, sleepers.timed_out};
  ReleaseSRWLockExclusive(sleepers.lock);
  return counts;
}

bool WaitForCounts(Sleepers& sleepers, int asleep, int woken) {
  for (DWORD waited = 0; waited < kPatienceMs; waited += 10) {
    const SleeperCounts counts = Look(sleepers);
    if (counts.asleep >= asleep && counts.woken >= woken) return true;
    Sleep(10);
  }
  return false;
}

// WakeConditionVariable wakes one sleeper, WakeAllConditionVariable the rest, in either lock mode;
// each woken sleeper holds the lock again in its mode.
TEST_F(KernelTest, WakingOneWakesOneSleeperAndWakingAllTheRest) {
  for (ULONG flags : {ULONG(0), ULONG(CONDITION_VARIABLE_LOCKMODE_SHARED)}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
    Sleepers sleepers{&lock, &condition, flags};
    HANDLE threads[3];
    for (HANDLE& thread : threads) {
      thread = Keep(CreateThread(nullptr, 0, &SleepUntilWoken, &sleepers, 0, nullptr));
      ASSERT_NE(nullptr, thread);
    }
    ASSERT_TRUE(WaitForCounts(sleepers, 3, 0));
    WakeConditionVariable(&condition);
    ASSERT_TRUE(WaitForCounts(sleepers, 3, 1));
    Sleep(100);
    SleeperCounts counts = Look(sleepers);
    EXPECT_EQ(1, counts.woken) << "one wake woke more than one sleeper";
    EXPECT_EQ(0, counts.timed_out);
    WakeAllConditionVariable(&condition);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, threads, TRUE, kPatienceMs));
    counts = Look(sleepers);
    EXPECT_EQ(3, counts.woken);
    EXPECT_EQ(0, counts.timed_out);
  }
}

// A lock and a condition variable of static storage work from their constant initialisation.
TEST_F(KernelTest, StaticallyInitialisedLocksAndConditionVariablesWork) {
  Sleepers sleepers{&g_StaticLock, &g_StaticCondition, 0};
  HANDLE thread = Keep(CreateThread(nullptr, 0, &SleepUntilWoken, &sleepers, 0, nullptr));
  ASSERT_NE(nullptr, thread);
  ASSERT_TRUE(WaitForCounts(sleepers, 1, 0));
  WakeAllConditionVariable(&g_StaticCondition);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  EXPECT_EQ(1, Look(sleepers).woken);
}

// ---- Interlocked operations --------------------------------------------------------------------

// Each returns what the target held before; a compare-exchange stores only on a match.
TEST(InterlockedTest, ExchangeAndCompareExchangeReturnWhatWasThere) {
  volatile LONG target = 5;
  EXPECT_EQ(5, InterlockedExchange(&target, -7));
  EXPECT_EQ(-7, target);
  EXPECT_EQ(-7, InterlockedCompareExchange(&target, 9, 4));  // no match: nothing stored
  EXPECT_EQ(-7, target);
  EXPECT_EQ(-7, InterlockedCompareExchange(&target, 9, -7));
  EXPECT_EQ(9, target);
  // Comparing with the value itself reads it without changing it.
  EXPECT_EQ(9, InterlockedCompareExchange(&target, 9, 9));
  EXPECT_EQ(9, target);
}

// Threads that add to one count by compare-exchange, each retrying when another came in between
// its read and its store, and that pass tokens through one slot by exchange, each keeping what it
// took out: an operation that was not one step would lose additions, and would hand out a token
// twice or lose one.
struct Contenders {
  static constexpr int kThreads = 4;
  static constexpr int kRounds = 2000;
  volatile LONG count = 0;
  volatile LONG slot = 0;
  std::vector<LONG> taken[kThreads];
};

struct Contender {
  Contenders* contenders;
  int index;
};

DWORD WINAPI Contend(LPVOID parameter) {
  const auto* self = static_cast<Contender*>(parameter);
  Contenders& c = *self->contenders;
  for (int i = 0; i < Contenders::kRounds; ++i) {
    // The read is one of the operations too (a compare-exchange that stores nothing).
    for (;;) {
      const LONG seen = InterlockedCompareExchange(&c.count, 0, 0);
      if (InterlockedCompareExchange(&c.count, seen + 1, seen) == seen) break;
    }
    const LONG token = self->index * Contenders::kRounds + i + 1;
    c.taken[self->index].push_back(InterlockedExchange(&c.slot, token));
  }
  return 0;
}

TEST_F(KernelTest, InterlockedOperationsAreSingleStepsBetweenThreads) {
  Contenders contenders;
  Contender contender[Contenders::kThreads];
  HANDLE threads[Contenders::kThreads];
  for (int i = 0; i < Contenders::kThreads; ++i) {
    contender[i] = {&contenders, i};
    contenders.taken[i].reserve(Contenders::kRounds);
    threads[i] = Keep(CreateThread(nullptr, 0, &Contend, &contender[i], 0, nullptr));
    ASSERT_NE(nullptr, threads[i]);
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(Contenders::kThreads, threads, TRUE, 4 * kPatienceMs));
  constexpr LONG kAll = Contenders::kThreads * Contenders::kRounds;
  EXPECT_EQ(kAll, contenders.count);
  // The slot's first value and every token went in once and came out once: the tokens taken,
  // with what the slot holds at the end, are 0 to kAll, each once.
  std::vector<LONG> out{contenders.slot};
  for (const std::vector<LONG>& taken : contenders.taken) out.insert(out.end(), taken.begin(), taken.end());
  std::sort(out.begin(), out.end());
  std::vector<LONG> expected(kAll + 1);
  for (LONG i = 0; i <= kAll; ++i) expected[i] = i;
  EXPECT_EQ(expected, out);
}

// ---- The module --------------------------------------------------------------------------------

struct Pinning {
  bool after_exit = false;
  // Tells the two ways out apart: if no reference was taken, the thread returns normally and
  // `after_exit` becomes true.
  BOOL got = FALSE;
};

DWORD WINAPI PinAndLeave(LPVOID parameter) {
  auto* pinning = static_cast<Pinning*>(parameter);
  HMODULE module = nullptr;
  // With the FROM_ADDRESS flag the second argument is not a name but any address inside the
  // module, hence the cast. The call adds a reference, which keeps the code loaded while the
  // thread runs in it.
  pinning->got = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<LPCWSTR>(&PinAndLeave), &module);
  // Drops the reference and ends the thread in one call. Done as two steps, the first could unload
  // the very code that has to carry out the second.
  if (pinning->got) FreeLibraryAndExitThread(module, 7);
  pinning->after_exit = true;  // never reached when the call ends the thread
  return 0;
}

TEST_F(KernelTest, AModuleReferenceFromAnAddressIsDroppedAgain) {
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_NE(nullptr, module);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(KernelTest, FreeLibraryAndExitThreadEndsTheThread) {
  Pinning pinning;
  HANDLE thread = Keep(CreateThread(nullptr, 0, &PinAndLeave, &pinning, 0, nullptr));
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  EXPECT_TRUE(pinning.got);
  // The flag is still false although the thread has ended, so the call did not return.
  EXPECT_FALSE(pinning.after_exit);
}

// ---- Text --------------------------------------------------------------------------------------

TEST(TextTest, CompareStringWOrdersAsTheLocalesDo) {
  struct Case {
    const WCHAR* left;
    // A length of -1 means that the text ends at its terminator; otherwise exactly that many units
    // are compared. "abcX" with length 3 therefore equals "ABC".
    int left_chars;
    const WCHAR* right;
    int right_chars;
    DWORD flags;
    // The results are not signed as strcmp's are: CSTR_LESS_THAN is 1, CSTR_EQUAL 2 and
    // CSTR_GREATER_THAN 3, with 0 left for failure.
    int result;
  };
  const Case cases[] = {
      {TEXT("abc"), -1, TEXT("ABC"), -1, NORM_IGNORECASE, CSTR_EQUAL},
      {TEXT("abc"), -1, TEXT("ABD"), -1, NORM_IGNORECASE, CSTR_LESS_THAN},
      {TEXT("b"), -1, TEXT("A"), -1, 0, CSTR_GREATER_THAN},  // letters first, case after
      {TEXT("a"), -1, TEXT("A"), -1, 0, CSTR_LESS_THAN},     // small before capital
      {TEXT("A"), -1, TEXT("a"), -1, 0, CSTR_GREATER_THAN},
      {TEXT("abc"), -1, TEXT("abc"), -1, 0, CSTR_EQUAL},
      {TEXT("abc"), -1, TEXT("abcd"), -1, NORM_IGNORECASE, CSTR_LESS_THAN},
      {TEXT("abcX"), 3, TEXT("ABC"), -1, NORM_IGNORECASE, CSTR_EQUAL},
      {TEXT("Z9"), 2, TEXT("z10"), 3, NORM_IGNORECASE, CSTR_GREATER_THAN},
      {TEXT("\u00e9t\u00e9"), -1, TEXT("\u00c9T\u00c9"), -1, NORM_IGNORECASE, CSTR_EQUAL},
      // A soft hyphen is no character to the linguistic sort.
      {TEXT("Soft\u00ADware"), -1, TEXT("Software"), -1, NORM_IGNORECASE, CSTR_EQUAL},
      {TEXT("Soft\u00ADware"), -1, TEXT("Software"), -1, 0, CSTR_EQUAL},
  };
  // The expected results are the same for all three locales, so each case runs under each of them.
  for (LCID locale : {LCID(LOCALE_USER_DEFAULT), LCID(LOCALE_SYSTEM_DEFAULT), LCID(LOCALE_INVARIANT)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "locale " << locale << " case " << (&c - cases));
      EXPECT_EQ(c.result, CompareStringW(locale, c.flags, c.left, c.left_chars, c.right, c.right_chars));
    }
  }
}

// Ordinal: code units, with case folded as the registry folds names, and nothing passed over.
TEST(TextTest, CompareStringOrdinalComparesCodeUnits) {
  struct Case {
    const WCHAR* left;
    int left_chars;
    const WCHAR* right;
    int right_chars;
    BOOL ignore_case;
    int result;
  };
  // Without folding, 'o' (0x6F) is above 'O' (0x4F), so "Software" is greater than "SOFTWARE". The
  // soft hyphen (0xAD) counts here and is above 'W' (0x57), although the linguistic comparison
  // passes over it. '-' (0x2D) is below '_' (0x5F).
  const Case cases[] = {
      {TEXT("Software"), -1, TEXT("SOFTWARE"), -1, TRUE, CSTR_EQUAL},
      {TEXT("Software"), -1, TEXT("SOFTWARE"), -1, FALSE, CSTR_GREATER_THAN},
      {TEXT("Soft\u00ADware"), -1, TEXT("Software"), -1, TRUE, CSTR_GREATER_THAN},
      {TEXT("\u00e9t\u00e9 \u0434\u0438"), -1, TEXT("\u00c9T\u00c9 \u0414\u0418"), -1, TRUE, CSTR_EQUAL},
      {TEXT("a-b"), -1, TEXT("a_b"), -1, TRUE, CSTR_LESS_THAN},
      {TEXT("abcX"), 3, TEXT("ABC"), -1, TRUE, CSTR_EQUAL},
      {TEXT("abc"), -1, TEXT("abcd"), -1, TRUE, CSTR_LESS_THAN},
      {TEXT(""), 0, TEXT(""), -1, FALSE, CSTR_EQUAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(c.result, CompareStringOrdinal(c.left, c.left_chars, c.right, c.right_chars, c.ignore_case));
  }
  SetLastError(0);
  // A null text is an error and not an empty string: the call returns 0, which is none of the
  // three comparison results.
  EXPECT_EQ(0, CompareStringOrdinal(nullptr, 1, TEXT("a"), -1, TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(TextTest, LCMapStringWMapsCase) {
  struct Case {
    DWORD flags;
    const WCHAR* source;
    const WCHAR* expected;
  };
  // The pairs beyond ASCII show that mapping is by character and not by a fixed offset: U+00FF
  // becomes U+0178, which lies outside the Latin-1 range.
  const Case cases[] = {
      {LCMAP_UPPERCASE, TEXT("abc-xyz 09"), TEXT("ABC-XYZ 09")},
      {LCMAP_LOWERCASE, TEXT("ABC-XYZ 09"), TEXT("abc-xyz 09")},
      {LCMAP_UPPERCASE, TEXT("\u00e9\u00ff\u03c3\u0436"), TEXT("\u00c9\u0178\u03a3\u0416")},
      {LCMAP_LOWERCASE, TEXT("\u00c9\u03a3\u0416"), TEXT("\u00e9\u03c3\u0436")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    const String expected = c.expected;
    const int needed = static_cast<int>(expected.size()) + 1;  // -1 maps the terminator too
    // A destination size of 0 only asks for the length needed, and nothing is written.
    EXPECT_EQ(needed, LCMapStringW(LOCALE_INVARIANT, c.flags, c.source, -1, nullptr, 0));
    // Two units longer than needed and filled with a marker. For "abc-xyz 09", 10 characters,
    // `needed` is 11, and the unit at index 11 must still hold the marker after the mapping.
    std::vector<WCHAR> buffer(needed + 2, static_cast<WCHAR>(0xCCCC));
    ASSERT_EQ(needed, LCMapStringW(LOCALE_USER_DEFAULT, c.flags, c.source, -1, buffer.data(), needed));
    EXPECT_EQ(expected, String(buffer.data()));
    EXPECT_EQ(static_cast<WCHAR>(0xCCCC), buffer[needed]);
  }
}

TEST(TextTest, LCMapStringWWithExplicitLengthsAndShortBuffers) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), static_cast<WCHAR>(0xCCCC));
  // An explicit length maps exactly that many units, with no terminator added.
  ASSERT_EQ(2, LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, TEXT("abc"), 2, buffer, 8));
  EXPECT_EQ(static_cast<WCHAR>('A'), buffer[0]);
  EXPECT_EQ(static_cast<WCHAR>('B'), buffer[1]);
  // The third unit still holds the marker, so no terminator followed the two mapped ones.
  EXPECT_EQ(static_cast<WCHAR>(0xCCCC), buffer[2]);
  SetLastError(kSentinel);
  // The text needs five units with its terminator and the call is told of four, although the array
  // has eight. It must fail and not cut the text short.
  EXPECT_EQ(0, LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, TEXT("abcd"), -1, buffer, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

// ---- The model alone ---------------------------------------------------------------------------

#ifndef _WIN32

class ModelKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { model::Reset(); }
  // The handlers set by these tests capture a local vector by reference, and that vector is gone
  // once the test body returns. The handler is removed first, so that nothing reported during or
  // after the reset can reach it.
  void TearDown() override {
    model::SetUnsupportedHandler(nullptr);
    model::Reset();
  }
};

TEST_F(ModelKernelTest, FaultsFailBoolHandleAndWaitFunctionsAsWindowsWould) {
  // The fault hits the first call only, so the second CreateEventW below goes through.
  model::FailNth("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(nullptr, event);

  // Unlike FailNth, this stays in force until ClearFaults. The event is signalled, so the failure
  // can only come from the fault.
  model::FailAll("WaitForSingleObject", ERROR_INVALID_HANDLE);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
  model::FailAll("WaitForMultipleObjects", ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(1, &event, FALSE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  model::FailNth("SetEvent", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  model::FailNth("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, &SetTheEvent, event, 0, nullptr));
  // A CreateThread that fails must not leave a thread counted as running.
  EXPECT_EQ(0, model::GetCounts().running_threads);
  model::ClearFaults();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
  // Failed calls count too: one CreateEventW failed and one succeeded, and the same holds for
  // WaitForSingleObject.
  EXPECT_EQ(2, model::CallCount("CreateEventW"));
  EXPECT_EQ(2, model::CallCount("WaitForSingleObject"));
  CloseHandle(event);
}

TEST_F(ModelKernelTest, HandlesThreadsAndModuleReferencesAreCounted) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Gate gate{event};
  HANDLE thread = CreateThread(nullptr, 0, &WaitForGo, &gate, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // The event and the thread handle. The thread is held at the gate, so it still counts as running
  // on the next line.
  EXPECT_EQ(2, model::GetCounts().open_handles);
  EXPECT_EQ(1, model::GetCounts().running_threads);
  SetEvent(event);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  // The thread no longer counts as running once its handle is signalled.
  EXPECT_EQ(0, model::GetCounts().running_threads);
  CloseHandle(thread);
  CloseHandle(event);
  EXPECT_EQ(0, model::GetCounts().open_handles);

  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_EQ(1, model::GetCounts().module_refs);
  // UNCHANGED_REFCOUNT gives the handle without a reference, so the count stays at 1 and a single
  // FreeLibrary brings it back to 0.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_EQ(1, model::GetCounts().module_refs);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(0, model::GetCounts().module_refs);
}

// A pinned module stays until the process ends: pinning takes no reference to drop, and a
// FreeLibrary beyond the references taken is harmless from then on.
TEST_F(ModelKernelTest, APinnedModuleOutlivesEveryFreeLibrary) {
  HMODULE module = nullptr;
  EXPECT_FALSE(model::ModulePinned());
  // Pinning and leaving the count unchanged contradict each other, so the combination is refused,
  // and the module must not end up pinned by it.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN |
                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_TRUE(model::ModulePinned());
  EXPECT_EQ(0, model::GetCounts().module_refs);
  // Neither call has a reference to drop. Both succeed because the module is pinned, and the count
  // stays at 0 and does not go negative.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(0, model::GetCounts().module_refs);
}

TEST_F(ModelKernelTest, FreeLibraryAndExitThreadDropsTheReferenceAndEndsTheThread) {
  Pinning pinning;
  HANDLE thread = CreateThread(nullptr, 0, &PinAndLeave, &pinning, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  EXPECT_FALSE(pinning.after_exit);
  // The model's counts show what the portable test cannot: the reference was really dropped and
  // the thread is no longer running.
  EXPECT_EQ(0, model::GetCounts().module_refs);
  EXPECT_EQ(0, model::GetCounts().running_threads);
  CloseHandle(thread);
}

// Held locks and sleeping threads are counted, so that a test can see that an operation let
// every lock go and left nobody asleep.
TEST_F(ModelKernelTest, HeldLocksAndSleepersAreCounted) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
  AcquireSRWLockShared(&lock);
  AcquireSRWLockShared(&lock);
  EXPECT_EQ(2, model::GetCounts().held_locks);
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_EQ(0, model::GetCounts().held_locks);

  Sleepers sleepers{&lock, &condition, 0};
  HANDLE thread = CreateThread(nullptr, 0, &SleepUntilWoken, &sleepers, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_TRUE(WaitForCounts(sleepers, 1, 0));
  EXPECT_EQ(1, model::GetCounts().sleeping_threads);
  EXPECT_EQ(0, model::GetCounts().held_locks);  // the sleeper let it go
  WakeConditionVariable(&condition);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  CloseHandle(thread);
  EXPECT_EQ(0, model::GetCounts().sleeping_threads);
  EXPECT_EQ(0, model::GetCounts().held_locks);
  // Idle structures are all zero again, as their initialisers left them.
  EXPECT_EQ(nullptr, lock.Ptr);
  EXPECT_EQ(nullptr, condition.Ptr);
}

// The sleep's time-out is its failure, injected: FALSE with ERROR_TIMEOUT at once, the lock still
// the caller's. ERROR_SUCCESS injects a wake-up that nobody sent instead.
TEST_F(ModelKernelTest, ASleepCanBeMadeToTimeOutOrToWakeForNothing) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
  AcquireSRWLockExclusive(&lock);
  model::FailNth("SleepConditionVariableSRW", 1, ERROR_TIMEOUT);
  model::FailNth("SleepConditionVariableSRW", 2, ERROR_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  SetLastError(kSentinel);
  EXPECT_FALSE(SleepConditionVariableSRW(&condition, &lock, INFINITE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  EXPECT_TRUE(SleepConditionVariableSRW(&condition, &lock, INFINITE, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(1, model::GetCounts().held_locks);
  ReleaseSRWLockExclusive(&lock);
  EXPECT_EQ(2, model::CallCount("SleepConditionVariableSRW"));
}

// Misuse that deadlocks or faults on Windows ends the process in the model, after saying why.
TEST_F(ModelKernelTest, MisusedLocksAndConditionVariablesEndTheProcessLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        AcquireSRWLockExclusive(&lock);
        AcquireSRWLockExclusive(&lock);
      },
      "holds the SRWLOCK exclusively already");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        AcquireSRWLockShared(&lock);
        AcquireSRWLockExclusive(&lock);
      },
      "holds the SRWLOCK shared and asks for it exclusively");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        ReleaseSRWLockExclusive(&lock);
      },
      "does not hold the SRWLOCK exclusively");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        AcquireSRWLockExclusive(&lock);
        ReleaseSRWLockShared(&lock);
      },
      "does not hold the SRWLOCK shared");
  EXPECT_DEATH(
      {
        SRWLOCK lock;
        lock.Ptr = &lock;  // what an uninitialised structure may hold
        AcquireSRWLockExclusive(&lock);
      },
      "SRWLOCK was not initialised");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
        SleepConditionVariableSRW(&condition, &lock, 0, 0);
      },
      "does not hold the SRWLOCK exclusively");
  EXPECT_DEATH(
      {
        SRWLOCK lock = SRWLOCK_INIT;
        CONDITION_VARIABLE condition;
        condition.Ptr = &lock;
        AcquireSRWLockExclusive(&lock);
        SleepConditionVariableSRW(&condition, &lock, 0, 0);
      },
      "CONDITION_VARIABLE was not initialised");

  std::vector<std::string> messages;
  model::SetUnsupportedHandler([&](const std::string& message) { messages.push_back(message); });
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
  AcquireSRWLockExclusive(&lock);
  EXPECT_FALSE(SleepConditionVariableSRW(&condition, &lock, 0, 0x2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  ReleaseSRWLockExclusive(&lock);
  EXPECT_EQ(1u, messages.size());
}

TEST_F(ModelKernelTest, WhatTheModelDoesNotHoldFailsLoudly) {
  std::vector<std::string> messages;
  // Collects the complaints, so that the test can check that each refusal is reported as well as
  // failing.
  model::SetUnsupportedHandler([&](const std::string& message) { messages.push_back(message); });
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, u"Named"));
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, &SetTheEvent, nullptr, CREATE_SUSPENDED, nullptr));
  HMODULE module = nullptr;
  EXPECT_FALSE(GetModuleHandleExW(0, u"other.dll", &module));
  // Dropping a reference that was never taken would unload the library on Windows.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&UseStack), &module));
  EXPECT_FALSE(FreeLibrary(module));
  // Orderings the model does not know are refused rather than guessed.
  EXPECT_EQ(0, CompareStringW(LOCALE_INVARIANT, 0, u"a-b", -1, u"a_b", -1));
  // The texts are equal, so only the locale can be the reason for the refusal.
  EXPECT_EQ(0, CompareStringW(0x0407, NORM_IGNORECASE, u"a", -1, u"a", -1));
  // One message for each refusal: the named event, the suspended thread, the module asked for by
  // name, the FreeLibrary without a reference and the two comparisons.
  EXPECT_EQ(6u, messages.size());
  EXPECT_EQ(0, model::GetCounts().open_handles);
}

// A fast clock runs the machine's time through in a fraction of it: a pause and a wait of ten
// seconds end long before ten real seconds, and the tick count has moved on by the whole pause.
// Reset brings real time back.
TEST_F(ModelKernelTest, AFastClockRunsSleepsWaitsAndTicksFasterTogether) {
  // At a rate of 1000, ten seconds of machine time take about ten milliseconds.
  model::SetClockRate(1000);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto real_start = std::chrono::steady_clock::now();
  const DWORD start = GetTickCount();
  Sleep(10000);
  EXPECT_GE(GetTickCount() - start, 10000u);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 10000));
  // Measured from the same start, so it covers the pause and the wait together: both must move the
  // same clock.
  EXPECT_GE(GetTickCount() - start, 20000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
  CloseHandle(event);

  std::vector<std::string> messages;
  model::SetUnsupportedHandler([&](const std::string& message) { messages.push_back(message); });
  // 0 and 1001 are each refused with one message, while the rate of 1000 set above was accepted.
  model::SetClockRate(0);
  model::SetClockRate(1001);
  EXPECT_EQ(2u, messages.size());

  model::Reset();
  // Read after the reset, so that the span lies wholly in real time.
  const DWORD after_reset = GetTickCount();
  Sleep(50);
  const DWORD ticks = GetTickCount() - after_reset;
  EXPECT_GE(ticks, 40u);
  // If the ticks still ran 1000 times too fast over a real pause of 50 ms, the span would be about
  // 50000.
  EXPECT_LT(ticks, 5000u);
}

TEST_F(ModelKernelTest, ResetClosesEveryHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  model::Reset();
  EXPECT_EQ(0, model::GetCounts().open_handles);
  // The old handle value is stale after a reset and fails like a closed one, so the test does not
  // close it.
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
}

#endif  // !_WIN32

}  // namespace
