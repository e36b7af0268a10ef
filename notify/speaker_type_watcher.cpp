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
  // read last decides what the host is taken to know. Each key that opened is armed before it is
  // read, so that a write made during the reading wakes the wait (nobody waits for this reading,
  // so the arming costs the host nothing here), and stays in the wait whether or not its values
  // read now: on the first run after an install the APO's value and the driver's flags are made
  // later (the headset watcher makes the APO's 600 ms after the start), and the first reading of
  // them that has a form factor is news to the host.
  DWORD code = kNoDecision;
  std::optional<FormFactor> last;
  if (apo.key) {
    apo.Arm();
    if (ReadDwordOfAnyType(apo.key.get(), speaker_prop, code)) last = FormFactorFromApoCode(code);
  }
  if (driver.key) {
    driver.Arm();
    bool any_read = false;
    code = ReadDriverCode(driver.key.get(), code, &any_read);
    if (any_read) last = FormFactorFromDriverCode(code);
  }
  Trace(TEXT("Read speaker type: "), code);

  // A reading tells the host when its form factor differs from the last one; one that has none
  // is taken in all the same, so that the next reading with a form factor is told.
  auto tell = [&](std::optional<FormFactor> now) {
    if (now == last) return;
    last = now;
    if (now) m_Callback.SpeakerTypeChangedInRegistry(m_RegPath, *now);
  };
  // A reading of which no value reads changes nothing: it says nothing of the speakers.
  auto tell_apo_reading = [&] {
    DWORD new_code = kNoDecision;
    if (!ReadDwordOfAnyType(apo.key.get(), speaker_prop, new_code)) return;
    const std::optional<FormFactor> now = FormFactorFromApoCode(new_code);
    if (now != last) Trace(TEXT("Speaker type changed to "), new_code);
    tell(now);
  };
  auto tell_driver_reading = [&] {
    bool any_read = false;
    const DWORD new_code = ReadDriverCode(driver.key.get(), kNoDecision, &any_read);
    if (any_read) tell(FormFactorFromDriverCode(new_code));
  };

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

    // The host is told first and the key armed after, so that a change reaches the host after
    // one reading, as soon as the platform allows. A write made between that reading and the
    // arming (the host's call included) wakes nothing, so the key is read once more after the
    // arming, and the host told again if the value moved meanwhile; a write after the arming
    // wakes the wait as usual.
    WatchedKey* source = sources[taken - WAIT_OBJECT_0];
    if (source == &apo) {
      tell_apo_reading();
      apo.Arm();
      if (apo.watched) tell_apo_reading();
    } else {
      // Changes within the pause are taken in by the one reading after it.
      Sleep(kDriverSettleMs);
      tell_driver_reading();
      driver.Arm();
      if (driver.watched) tell_driver_reading();
    }
  }
}

}  // namespace Ostrel
