#include "notify/speaker_type_watcher.h"

#include <optional>

#include "common/names.h"
#include "common/owners.h"
#include "common/registry.h"
#include "common/speaker_type.h"
#include "common/text.h"
#include "common/trace.h"

namespace Ostrel {
namespace {

// Lets the driver's flags settle: changes within this pause are taken in by one reading.
constexpr DWORD kDriverSettleMs = 350;

// One watched key with its change event. A key is watched from its first successful arming until
// an arming fails (the key was deleted, or the handle is unusable): from then on it stays out of
// the wait, so that an event left signalled cannot keep the watcher busy or hide the stop event.
struct WatchedKey {
  UniqueKey key;
  UniqueHandle change;
  bool watched = false;

  void Arm() {
    watched = key && change &&
              RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, change.get(),
                                      TRUE) == ERROR_SUCCESS;
  }
};

}  // namespace

SpeakerTypeWatcher::SpeakerTypeWatcher(NotificationCallback& callback, const String& reg_path,
                                       const String& driver_key, HANDLE stop_event)
    : m_Callback(callback),
      m_RegPath(reg_path),
      m_DriverKey(driver_key),
      m_StopThreadEvent(stop_event),
      m_Thread(&SpeakerTypeWatcher::RegNotifyThread, this) {}

SpeakerTypeWatcher::~SpeakerTypeWatcher() { m_Thread.join(); }

// Runs on its own thread from the constructor until the stop event is taken. Reads the watcher's
// paths, the host's callback and the service's stop event, none of which changes while it runs;
// everything else is its own. Ends at once when neither key opens. Nothing of its own work
// throws (its texts are made by the trace sink, which drops a text it cannot make); what the
// host's call throws is the host's.
//
// The host hears of a change when the form factor that a reading maps to differs from the last
// one it could have been told of. The APO and the driver number their codes differently, so the
// comparison is made on form factors, never on the bare codes.
void SpeakerTypeWatcher::RegNotifyThread() {
  WatchedKey apo;
  WatchedKey driver;
  apo.change.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  driver.change.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Trace(TEXT("Waiting on changes to "), m_RegPath);

  apo.key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_RegPath, KEY_QUERY_VALUE | KEY_NOTIFY);
  if (!m_DriverKey.empty())
    driver.key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_DriverKey, KEY_QUERY_VALUE | KEY_NOTIFY);
  if (!apo.key && !driver.key) return;

  // The initial reading. The driver reading starts from the APO's code, and whichever source
  // read last decides what the host is taken to know. Each key is armed before it is read, as in
  // the loop, so that a write made during the reading wakes the wait; a key none of whose values
  // reads is left out of the wait for good.
  DWORD code = kNoDecision;
  std::optional<FormFactor> last;
  if (apo.key) {
    apo.Arm();
    if (ReadDwordOfAnyType(apo.key.get(), speaker_prop, code))
      last = FormFactorFromApoCode(code);
    else
      apo.watched = false;
  }
  if (driver.key) {
    driver.Arm();
    bool any_read = false;
    code = ReadDriverCode(driver.key.get(), code, &any_read);
    if (any_read)
      last = FormFactorFromDriverCode(code);
    else
      driver.watched = false;
  }
  Trace(TEXT("Read speaker type: "), code);

  for (;;) {
    // A pending change comes before the stop: the list is in that order, and the lowest
    // signalled entry is taken.
    HANDLE waits[3];
    WatchedKey* sources[3];
    DWORD count = 0;
    for (WatchedKey* source : {&apo, &driver}) {
      if (!source->watched) continue;
      sources[count] = source;
      waits[count++] = source->change.get();
    }
    waits[count] = m_StopThreadEvent;
    DWORD taken = WaitForMultipleObjects(count + 1, waits, FALSE, INFINITE);
    if (taken >= WAIT_OBJECT_0 + count) break;  // the stop event, or a wait that cannot work

    // The key is armed again before it is read, so that a change made while this one is handled
    // (the host's call included) wakes the wait once more instead of being lost; a reading that
    // finds nothing new calls nobody.
    WatchedKey* source = sources[taken - WAIT_OBJECT_0];
    std::optional<FormFactor> now;
    bool decided = false;
    if (source == &apo) {
      apo.Arm();
      DWORD new_code = kNoDecision;
      if (ReadDwordOfAnyType(apo.key.get(), speaker_prop, new_code)) {
        now = FormFactorFromApoCode(new_code);
        decided = now != last;
        if (decided) Trace(TEXT("Speaker type changed to "), new_code);
      }
    } else {
      // Changes within the pause are taken in by the one reading after it.
      Sleep(kDriverSettleMs);
      driver.Arm();
      now = FormFactorFromDriverCode(ReadDriverCode(driver.key.get(), kNoDecision));
      decided = now != last;
    }
    if (decided) {
      last = now;
      if (now) m_Callback.SpeakerTypeChangedInRegistry(m_RegPath, *now);
    }
  }
}

}  // namespace Ostrel
