// The key-watching engine of the watchers (common/key_watch.h), on its own: what a change of a
// key brings to its owner, that a write between the owner's reading and the arming is not lost,
// that the stop comes before any change still to be taken (the owner's pause included), and which
// keys are never watched or leave the wait. Written against the Win32 API, so it runs on the model
// and under Wine alike.
#include <atomic>
#include <thread>
#include <vector>

#include "common/key_watch.h"
#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kFirst = TEXT("Software\\Zelvar Labs\\KeyWatchTest\\First");
const String kSecond = TEXT("Software\\Zelvar Labs\\KeyWatchTest\\Second");

struct Taken {
  size_t index;
  bool woken;
  DWORD value;  // the key's "v" as the owner read it then
  bool operator==(const Taken& other) const {
    return index == other.index && woken == other.woken && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Taken& taken) {
  return out << "{" << taken.index << (taken.woken ? ", woken, " : ", again, ") << taken.value << "}";
}

Ostrel::UniqueKey Open(const String& path, REGSAM access = KEY_QUERY_VALUE | KEY_NOTIFY) {
  Ostrel::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | kNativeView, key.put()) != ERROR_SUCCESS)
    key.abandon();
  return key;
}

DWORD Value(HKEY key) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, TEXT("v"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

// Two keys of a fresh machine, a stop event, and Run() on a thread of its own that records what
// it was given.
class KeyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateKey(kFirst);
    CreateKey(kSecond);
    m_Stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(m_Stop);
    m_Watch = std::make_unique<Ostrel::KeyWatch<2>>(m_Stop.get());
  }

  void TearDown() override {
    SetEvent(m_Stop.get());
    if (m_Runner.joinable()) m_Runner.join();
  }

  // `inside` runs in each take, after the value is read.
  void Start(std::function<void(const Taken&)> inside = nullptr) {
    Ostrel::KeyWatch<2>& watch = *m_Watch;
    m_Runner = std::thread([this, &watch, inside] {
      watch.Run([&](size_t index, bool woken) {
        Taken taken{index, woken, Value(watch.Key(index))};
        if (inside) inside(taken);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Taken.push_back(taken);
      });
      m_Returned = true;
    });
  }

  std::vector<Taken> TakenSoFar() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Taken;
  }

  bool WaitForTaken(size_t count) {
    return WaitUntil([&] { return TakenSoFar().size() >= count; });
  }

  Machine m_Machine;
  Ostrel::UniqueHandle m_Stop;
  // Joined before the watch goes: Run() uses it to the end.
  std::unique_ptr<Ostrel::KeyWatch<2>> m_Watch;
  std::thread m_Runner;
  std::mutex m_Lock;
  std::vector<Taken> m_Taken;
  std::atomic<bool> m_Returned{false};
};

TEST_F(KeyWatchTest, AChangeIsTakenOnceWokenAndOnceAgainAfterTheArming) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  watch.Add(1, Open(kSecond));
  ASSERT_TRUE(watch.IsWatched(0) && watch.IsWatched(1));
  Start();
  SetDword(kSecond, TEXT("v"), 5);
  ASSERT_TRUE(WaitForTaken(2));
  SetDword(kFirst, TEXT("v"), 7);
  ASSERT_TRUE(WaitForTaken(4));
  EXPECT_EQ((std::vector<Taken>{{1, true, 5}, {1, false, 5}, {0, true, 7}, {0, false, 7}}), TakenSoFar());
  SetEvent(m_Stop.get());
  m_Runner.join();
  EXPECT_TRUE(m_Returned);
}

// A write made after the owner's reading and before the arming wakes nothing of its own; the
// reading after the arming sees it.
TEST_F(KeyWatchTest, AWriteBetweenTheReadingAndTheArmingIsReadAgain) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  std::atomic<bool> written{false};
  Start([&](const Taken& taken) {
    if (taken.woken && !written.exchange(true)) SetDword(kFirst, TEXT("v"), 2);
  });
  SetDword(kFirst, TEXT("v"), 1);
  ASSERT_TRUE(WaitForTaken(2));
  EXPECT_EQ((Taken{0, true, 1}), TakenSoFar()[0]);
  EXPECT_EQ((Taken{0, false, 2}), TakenSoFar()[1]) << "the write during the owner's reading was not read";
}

// The first arming comes with Add, before the owner reads the key: a write made after Add and
// before Run is waiting wakes the wait all the same.
TEST_F(KeyWatchTest, AWriteBeforeTheWaitBeginsIsTaken) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  SetDword(kFirst, TEXT("v"), 3);
  Start();
  ASSERT_TRUE(WaitForTaken(2));
  EXPECT_EQ((Taken{0, true, 3}), TakenSoFar()[0]);
}

// The stop comes before any change that is still to be taken, so that no stream of changes can
// hold a shutdown off.
TEST_F(KeyWatchTest, TheStopComesBeforeAPendingChange) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  watch.Add(1, Open(kSecond));
  SetDword(kFirst, TEXT("v"), 4);
  SetDword(kSecond, TEXT("v"), 4);
  SetEvent(m_Stop.get());
  Start();
  m_Runner.join();
  EXPECT_TRUE(m_Returned);
  EXPECT_EQ(std::vector<Taken>{}, TakenSoFar());
}

// A stop that comes while the owner handles a change ends the run once that change is handled:
// the key is not read again.
TEST_F(KeyWatchTest, AStopDuringATakeIsSeenBeforeTheReadingAgain) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  Start([&](const Taken& taken) {
    if (taken.woken) SetEvent(m_Stop.get());
  });
  SetDword(kFirst, TEXT("v"), 6);
  ASSERT_TRUE(WaitUntil([&] { return m_Returned.load(); })) << "the run went on after the stop";
  EXPECT_EQ((std::vector<Taken>{{0, true, 6}}), TakenSoFar());
}

// The owner's pause inside a take: it lasts its time while nothing stops the run, and ends at the
// stop, after which the run takes nothing more.
TEST_F(KeyWatchTest, APauseEndsAtTheStop) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  std::atomic<int> pauses{0};
  std::atomic<bool> short_pause_lasted{false};
  std::atomic<bool> long_pause_ended{false};
  m_Runner = std::thread([&] {
    watch.Run([&](size_t index, bool woken) {
      Taken taken{index, woken, Value(watch.Key(index))};
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Taken.push_back(taken);
      }
      if (!woken) return;
      if (pauses++ == 0) {
        short_pause_lasted = watch.Pause(20);
      } else {
        long_pause_ended = !watch.Pause(60000);
      }
    });
    m_Returned = true;
  });
  SetDword(kFirst, TEXT("v"), 1);
  ASSERT_TRUE(WaitForTaken(2));
  EXPECT_TRUE(short_pause_lasted) << "a pause without a stop ended early";
  SetDword(kFirst, TEXT("v"), 2);
  ASSERT_TRUE(WaitUntil([&] { return pauses.load() == 2; }));
  Stopwatch stop;
  SetEvent(m_Stop.get());
  ASSERT_TRUE(WaitUntil([&] { return m_Returned.load(); })) << "the pause outlasted the stop";
  EXPECT_LT(stop.Elapsed(), std::chrono::milliseconds(2000));
  EXPECT_TRUE(long_pause_ended);
  EXPECT_EQ((std::vector<Taken>{{0, true, 1}, {0, false, 1}, {0, true, 2}}), TakenSoFar());
}

// A key that did not open, and one opened without the right to be watched, are never watched;
// with no key watched there is nothing to wait for, and Run returns at once.
TEST_F(KeyWatchTest, KeysThatCannotBeArmedAreNeverWatched) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Ostrel::UniqueKey());
  watch.Add(1, Open(kSecond, KEY_QUERY_VALUE));
  EXPECT_FALSE(watch.IsWatched(0));
  EXPECT_FALSE(watch.IsWatched(1));
  Start();
  EXPECT_TRUE(WaitUntil([&] { return m_Returned.load(); })) << "Run waited with nothing to wait for";
  EXPECT_TRUE(TakenSoFar().empty());
}

#ifdef OSTREL_PLATFORM_MODEL
// A key whose arming fails later (it was deleted, say) leaves the wait for good; the other key
// and the stop are still served. The model fails the arming on purpose.
TEST_F(KeyWatchTest, AKeyWhoseArmingFailsLeavesTheWait) {
  Ostrel::KeyWatch<2>& watch = *m_Watch;
  watch.Add(0, Open(kFirst));
  watch.Add(1, Open(kSecond));
  model::FailNth("RegNotifyChangeKeyValue", 1, ERROR_KEY_DELETED);
  Start();
  SetDword(kFirst, TEXT("v"), 1);
  ASSERT_TRUE(WaitForTaken(1));
  SetDword(kFirst, TEXT("v"), 2);  // wakes nothing any more
  SetDword(kSecond, TEXT("v"), 9);
  ASSERT_TRUE(WaitForTaken(3));
  EXPECT_EQ((std::vector<Taken>{{0, true, 1}, {1, true, 9}, {1, false, 9}}), TakenSoFar());
  SetEvent(m_Stop.get());
  m_Runner.join();
  EXPECT_TRUE(m_Returned);
}
#endif

}  // namespace
}  // namespace ostrel_tests
