// The owners of the platform's threads and locks (platform/sync.h): a thread that is joined before
// its owner goes, one that cannot start as a value, and a sleep that lasts until its condition
// holds. Against the Win32 API alone, so that they run on the model and under Wine; the model's
// part at the end drives the failures that Windows does not show on demand.
#include <gtest/gtest.h>

#include <type_traits>

#include "platform/sync.h"
#include "platform/win32.h"
#ifndef _WIN32
#  include "platform/model/model.h"
#endif

namespace {

using Ostrel::ConditionVariable;
using Ostrel::Lock;
using Ostrel::LockGuard;
using Ostrel::SharedFlag;
using Ostrel::Thread;
using Ostrel::UnlockGuard;

constexpr DWORD kPatienceMs = 5000;

// A lock and a condition variable of static storage are ready from a constant initialisation:
// no guard, no destructor to register, nothing the C++ runtime has to do for them.
static_assert(std::is_trivially_destructible<Lock>::value, "a lock needs no destruction");
static_assert(std::is_trivially_destructible<ConditionVariable>::value, "nor does a condition variable");
constexpr bool ConstantlyInitialised() {
  Lock lock;
  ConditionVariable condition;
  (void)lock;
  (void)condition;
  return true;
}
static_assert(ConstantlyInitialised(), "a lock and a condition variable have constant constructors");
static_assert(std::is_trivially_destructible<SharedFlag>::value, "a shared flag needs no destruction");
constexpr bool FlagConstantlyInitialised() {
  SharedFlag unset;
  SharedFlag set(true);
  (void)unset;
  (void)set;
  return true;
}
static_assert(FlagConstantlyInitialised(), "a shared flag has constant constructors");

// A flag that a thread sets under the lock, with a wake, after a pause.
struct Flag {
  Lock lock;
  ConditionVariable changed;
  bool set = false;
  DWORD pause_ms = 0;
  DWORD seen_id = 0;
};

DWORD WINAPI SetAfterAPause(LPVOID parameter) {
  auto* flag = static_cast<Flag*>(parameter);
  Sleep(flag->pause_ms);
  LockGuard hold(flag->lock);
  flag->seen_id = GetCurrentThreadId();
  flag->set = true;
  flag->changed.WakeAll();
  return 0;
}

bool IsSet(Flag& flag) {
  LockGuard hold(flag.lock);
  return flag.set;
}

TEST(PlatformSyncTest, JoinWaitsForTheThreadsEnd) {
  Flag flag;
  flag.pause_ms = 100;
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  ASSERT_TRUE(thread);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), thread.Error());
  EXPECT_NE(0u, thread.Id());
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(IsSet(flag)) << "Join returned before the thread had ended";
  EXPECT_EQ(thread.Id(), flag.seen_id);
  EXPECT_FALSE(thread);
  EXPECT_TRUE(thread.Join());  // nothing left to wait for
}

TEST(PlatformSyncTest, AThreadIsJoinedWhenItsOwnerGoes) {
  Flag flag;
  flag.pause_ms = 100;
  {
    Thread thread = Thread::Start(&SetAfterAPause, &flag);
    ASSERT_TRUE(thread);
    Thread moved = std::move(thread);
    EXPECT_FALSE(thread);
    ASSERT_TRUE(moved);
  }
  EXPECT_TRUE(IsSet(flag)) << "the owner went before its thread had ended";

  // An owner that takes another thread joins the one it held first.
  Flag first;
  first.pause_ms = 100;
  Flag second;
  Thread thread = Thread::Start(&SetAfterAPause, &first);
  ASSERT_TRUE(thread);
  thread = Thread::Start(&SetAfterAPause, &second);
  EXPECT_TRUE(IsSet(first));
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(IsSet(second));
}

TEST(PlatformSyncTest, ASleepLastsUntilItsConditionHoldsOrItsTimeRunsOut) {
  Flag flag;
  flag.pause_ms = 50;
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  ASSERT_TRUE(thread);
  {
    LockGuard hold(flag.lock);
    EXPECT_TRUE(flag.changed.SleepUntil(hold, [&] { return flag.set; }, kPatienceMs));
    EXPECT_TRUE(flag.set);
  }
  ASSERT_TRUE(thread.Join());

  // Nobody sets it: the time runs out, and not before it has.
  Flag never;
  LockGuard hold(never.lock);
  const DWORD start = GetTickCount();
  EXPECT_FALSE(never.changed.SleepUntil(hold, [&] { return never.set; }, 100));
  EXPECT_GE(GetTickCount() - start, 80u);
  EXPECT_TRUE(never.changed.SleepUntil(hold, [] { return true; }, 0));
}

// A thread that takes a lock, says so, and lets it go.
struct Taker {
  Lock* lock;
  SharedFlag took;
};

DWORD WINAPI TakeTheLock(LPVOID parameter) {
  auto* taker = static_cast<Taker*>(parameter);
  LockGuard hold(*taker->lock);
  taker->took.Set(true);
  return 0;
}

bool Took(const Taker& taker, DWORD patience_ms) {
  for (DWORD waited = 0; waited < patience_ms && !taker.took.IsSet(); waited += 10) Sleep(10);
  return taker.took.IsSet();
}

// While an UnlockGuard lives, the lock is free for others; when it goes, the guard holds it again.
TEST(PlatformSyncTest, AnUnlockGuardLetsTheLockGoForItsLifetime) {
  Lock lock;
  Taker first{&lock, {}};
  Taker second{&lock, {}};
  Thread thread;  // joined after the guard has let the lock go
  {
    LockGuard hold(lock);
    thread = Thread::Start(&TakeTheLock, &first);
    ASSERT_TRUE(thread);
    EXPECT_FALSE(Took(first, 50));
    {
      UnlockGuard pause(hold);
      EXPECT_TRUE(Took(first, kPatienceMs)) << "the lock was not let go";
      ASSERT_TRUE(thread.Join());
    }
    thread = Thread::Start(&TakeTheLock, &second);
    ASSERT_TRUE(thread);
    EXPECT_FALSE(Took(second, 50)) << "the lock was not held again";
  }
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(second.took.IsSet());
}

TEST(PlatformSyncTest, ASharedFlagReadsWhatWasLastSet) {
  SharedFlag flag;
  EXPECT_FALSE(flag.IsSet());
  flag.Set(true);
  EXPECT_TRUE(flag.IsSet());
  flag.Set(true);
  EXPECT_TRUE(flag.IsSet());
  flag.Set(false);
  EXPECT_FALSE(flag.IsSet());
  EXPECT_TRUE(SharedFlag(true).IsSet());
}

#ifndef _WIN32

class ModelSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { model::Reset(); }
  void TearDown() override { model::Reset(); }
};

TEST_F(ModelSyncTest, AThreadThatCannotStartIsAnEmptyOwnerWithTheError) {
  model::FailNth("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
  Flag flag;
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  EXPECT_FALSE(thread);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), thread.Error());
  EXPECT_EQ(0u, thread.Id());
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(0, model::GetCounts().open_handles);
  EXPECT_EQ(0, model::CallCount("WaitForSingleObject"));
}

// A wait that fails cannot tell whether the thread ended: Join says so and keeps the thread, and a
// later Join finishes the job. An owner whose every wait fails still closes the handle.
TEST_F(ModelSyncTest, AJoinWhoseWaitFailsKeepsTheThread) {
  Flag flag;
  flag.pause_ms = 50;
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  ASSERT_TRUE(thread);
  model::FailNth("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(thread.Join());
  EXPECT_TRUE(thread);
  EXPECT_EQ(1, model::GetCounts().open_handles);
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(IsSet(flag));
  EXPECT_EQ(0, model::GetCounts().open_handles);

  Flag other;
  {
    Thread doomed = Thread::Start(&SetAfterAPause, &other);
    ASSERT_TRUE(doomed);
    model::FailAll("WaitForSingleObject", ERROR_INVALID_HANDLE);
  }
  model::ClearFaults();
  EXPECT_EQ(0, model::GetCounts().open_handles);
  // The thread itself ran on; it ends soon, and nothing waits for it any more.
  for (DWORD waited = 0; waited < kPatienceMs && model::GetCounts().running_threads != 0; waited += 10) Sleep(10);
  EXPECT_EQ(0, model::GetCounts().running_threads);
}

// A persistent join asks again, after a pause, for as long as its waits fail, and returns only
// once the thread has ended.
TEST_F(ModelSyncTest, APersistentJoinAsksAgainUntilItCanTell) {
  Flag flag;
  flag.pause_ms = 100;
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  ASSERT_TRUE(thread);
  for (int call = 1; call <= 3; ++call) model::FailNth("WaitForSingleObject", call, ERROR_INVALID_HANDLE);
  thread.JoinPersistently();
  EXPECT_FALSE(thread);
  EXPECT_TRUE(IsSet(flag)) << "the join returned before the thread had ended";
  EXPECT_EQ(4, model::CallCount("WaitForSingleObject"));
  EXPECT_EQ(0, model::GetCounts().open_handles);
  thread.JoinPersistently();  // nothing left to wait for
  EXPECT_EQ(4, model::CallCount("WaitForSingleObject"));
}

// Wake-ups that nobody sent, and time-outs reported early, only make the sleeper ask again.
TEST_F(ModelSyncTest, ASleeperAsksAgainAfterAWakeForNothingOrAnEarlyTimeOut) {
  Flag flag;
  flag.pause_ms = 100;
  model::FailNth("SleepConditionVariableSRW", 1, ERROR_SUCCESS);
  model::FailNth("SleepConditionVariableSRW", 2, ERROR_TIMEOUT);
  Thread thread = Thread::Start(&SetAfterAPause, &flag);
  ASSERT_TRUE(thread);
  {
    LockGuard hold(flag.lock);
    EXPECT_TRUE(flag.changed.SleepUntil(hold, [&] { return flag.set; }));
    EXPECT_TRUE(flag.set);
  }
  EXPECT_TRUE(thread.Join());
  EXPECT_GE(model::CallCount("SleepConditionVariableSRW"), 3);
  EXPECT_EQ(0, model::GetCounts().held_locks);
}

#endif  // !_WIN32

}  // namespace
