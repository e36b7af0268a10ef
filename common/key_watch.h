// Waiting for changes of a few registry keys, and for a stop event: the mechanism of a watcher,
// apart from what it reads and whom it tells. It knows nothing of what the keys hold.
//
// The protocol, written here once: every key is armed (RegNotifyChangeKeyValue, asynchronous, for
// value changes) as it is added, before its owner reads it, so that a write made during that
// first reading wakes the wait. When a key's change wakes the wait, its owner reads the key and
// acts at once, the key is armed again, and the owner reads it a second time: a write made
// between the first reading and the arming wakes nothing, and would otherwise be lost. A key
// whose arming fails (it was deleted, the handle is unusable) leaves the wait for good, so that
// an event left signalled can neither keep the thread busy nor hide the stop event. Of the keys,
// the lower index is taken first when several have changed.
//
// The stop is seen before any further change is taken: it comes first in the wait, it is looked
// at again before the second reading, and an owner's pause (Pause) ends at it. Keys that change
// without pause, faster than their owner reads them, always have a change pending; were the
// changes taken first, the stop would wait for the writers to pause. So a stop waits for the
// reading (and whatever the owner does with it) in progress, and nothing more; a change still
// pending then is left untaken, as every change after the stop is.
//
// It holds at most `Keys` keys in place, so that nothing of it allocates: a watcher's thread has
// nowhere to report a failure to.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "common/owners.h"

namespace Ostrel {

template <size_t Keys>
class KeyWatch {
  static_assert(Keys > 0 && Keys < MAXIMUM_WAIT_OBJECTS, "one wait takes the keys and the stop event");

 public:
  // `stop` is the event that ends Run(); it stays the caller's and outlives the watch.
  explicit KeyWatch(HANDLE stop) : m_Stop(stop) {}
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Takes an open key (with KEY_NOTIFY, or it is never watched) as the one at `index`, and arms
  // it. A key that is empty, or without a change event, or whose first arming fails, is not
  // watched.
  void Add(size_t index, UniqueKey key) {
    Watched& added = m_Keys[index];
    added.key = std::move(key);
    if (added.key) added.change.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Arm(added);
  }
  HKEY Key(size_t index) const { return m_Keys[index].key.get(); }
  bool IsWatched(size_t index) const { return m_Keys[index].watched; }

  // Waits until the stop event is taken. For each change of the key at `index`: `take(index,
  // true)` right after the wake, the arming, and, when the key is still watched, `take(index,
  // false)`. The wait looks at the stop before any change, the stop is looked at again before the
  // second take, and a take whose Pause saw it ends the run as it returns. Returns at once when
  // no key is watched, and when a wait fails (it cannot tell whether the stop was set, and a loop
  // around a failing wait would spin).
  template <typename Take>
  void Run(Take&& take) {
    for (;;) {
      HANDLE waits[Keys + 1];
      size_t sources[Keys + 1];
      // The stop is first: the lowest signalled entry is taken.
      waits[0] = m_Stop;
      DWORD count = 1;
      for (size_t index = 0; index < Keys; ++index) {
        if (!m_Keys[index].watched) continue;
        sources[count] = index;
        waits[count++] = m_Keys[index].change.get();
      }
      if (count == 1) return;
      const DWORD taken = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (taken == WAIT_OBJECT_0 || taken >= WAIT_OBJECT_0 + count) return;  // the stop, or a failure
      const size_t index = sources[taken - WAIT_OBJECT_0];
      take(index, true);
      if (m_Stopped) return;
      Arm(m_Keys[index]);
      if (!m_Keys[index].watched) continue;
      if (StopSet()) return;
      take(index, false);
      if (m_Stopped) return;
    }
  }

  // For an owner's take: waits `milliseconds` unless the stop comes first. Returns true when the
  // time has passed; false when the stop was seen (or the wait failed), and Run then ends as soon
  // as the take returns, without arming or reading anything more.
  bool Pause(DWORD milliseconds) {
    if (WaitForSingleObject(m_Stop, milliseconds) == WAIT_TIMEOUT) return true;
    m_Stopped = true;
    return false;
  }

 private:
  struct Watched {
    UniqueKey key;
    UniqueHandle change;
    bool watched = false;
  };

  static void Arm(Watched& key) {
    key.watched = key.key && key.change &&
                  RegNotifyChangeKeyValue(key.key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, key.change.get(),
                                          TRUE) == ERROR_SUCCESS;
  }

  // Whether the stop is set; a look that fails cannot tell, and ends the run as the stop does.
  bool StopSet() const { return WaitForSingleObject(m_Stop, 0) != WAIT_TIMEOUT; }

  const HANDLE m_Stop;
  std::array<Watched, Keys> m_Keys;
  bool m_Stopped = false;  // an owner's Pause saw the stop; Run's thread alone uses it
};

}  // namespace Ostrel
