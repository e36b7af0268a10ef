#include "notify/speaker_type_watcher.h"

#include <optional>

#include "common/key_watch.h"
#include "common/names.h"
#include "common/owners.h"
#include "common/registry.h"
#include "common/speaker_type.h"
#include "common/trace.h"

namespace Ostrel {
namespace {

// Lets the driver's flags settle: changes within this pause are taken in by one reading.
constexpr DWORD kDriverSettleMs = 350;

// The two keys, in the order of the wait: a pending change of the APO's settings is taken first.
constexpr size_t kApoKey = 0;
constexpr size_t kDriverKey = 1;

}  // namespace

SpeakerTypeWatcher::SpeakerTypeWatcher(detail::NotificationCallback& callback, const String& reg_path,
                                       const String& driver_key, HANDLE stop_event)
    : m_Callback(callback),
      m_RegPath(reg_path),
      m_DriverKey(driver_key),
      m_StopThreadEvent(stop_event),
      m_Thread(Thread::Start(&SpeakerTypeWatcher::sThreadEntry, this)) {}

SpeakerTypeWatcher::~SpeakerTypeWatcher() { m_Thread.JoinPersistently(); }

DWORD WINAPI SpeakerTypeWatcher::sThreadEntry(LPVOID watcher) {
  static_cast<SpeakerTypeWatcher*>(watcher)->RegNotifyThread();
  return 0;
}

// Runs on its own thread from the constructor until it sees the stop event: in its wait, before
// its second reading of a change, or during the driver key's pause, so that a stop waits at most
// for the reading and the host's call in progress. Reads the watcher's paths, the host's callback
// and the service's stop event, none of which changes while it runs; everything else is its own.
// Ends at once when neither key opens. Nothing of its own work throws (its texts are made by the
// trace sink, which drops a text it cannot make); what the host's call throws is the host's.
//
// The host hears of a change when the form factor that a reading maps to differs from the last
// one it could have been told of. The APO and the driver number their codes differently, so the
// comparison is made on form factors, never on the codes.
void SpeakerTypeWatcher::RegNotifyThread() {
  Trace(TEXT("Waiting on changes to "), m_RegPath);
  UniqueKey apo_key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_RegPath, KEY_QUERY_VALUE | KEY_NOTIFY);
  UniqueKey driver_key;
  if (!m_DriverKey.empty())
    driver_key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_DriverKey, KEY_QUERY_VALUE | KEY_NOTIFY);
  if (!apo_key && !driver_key) return;

  // The initial reading, each key armed before it is read. Every key that opened stays watched
  // whether or not its values read now: on the first run after an install the APO's value and
  // the driver's flags are made later (the headset watcher makes the APO's 600 ms after the
  // start), and the first reading of them that has a form factor is news to the host. Whichever
  // source read last decides what the host is taken to know; the APO's headphones leave only the
  // driver's first flag to be asked.
  KeyWatch<2> watch(m_StopThreadEvent);
  std::optional<FormFactor> last;
  DWORD traced = Number(DriverSpeakerCode::kNoDecision);
  bool apo_headphones = false;
  if (apo_key) {
    watch.Add(kApoKey, std::move(apo_key));
    if (std::optional<ApoSpeakerCode> code = ReadApoSpeakerCode(watch.Key(kApoKey))) {
      last = FormFactorOf(*code);
      traced = Number(*code);
      apo_headphones = *code == ApoSpeakerCode::kHeadphones;
    }
  }
  if (driver_key) {
    watch.Add(kDriverKey, std::move(driver_key));
    if (std::optional<DriverSpeakerCode> code = ReadDriverSpeakerCode(watch.Key(kDriverKey), apo_headphones)) {
      last = FormFactorOf(*code);
      traced = Number(*code);
    }
  }
  Trace(TEXT("Read speaker type: "), traced);

  // A reading tells the host when its form factor differs from the last one; one that has none
  // is taken in all the same, so that the next reading with a form factor is told. A reading of
  // which no value reads changes nothing: it says nothing of the speakers.
  auto tell = [&](std::optional<FormFactor> now) {
    if (now == last) return;
    last = now;
    if (now) m_Callback.SpeakerTypeChangedInRegistry(m_RegPath, *now);
  };
  watch.Run([&](size_t key, bool woken) {
    if (key == kApoKey) {
      std::optional<ApoSpeakerCode> code = ReadApoSpeakerCode(watch.Key(kApoKey));
      if (!code) return;
      const std::optional<FormFactor> now = FormFactorOf(*code);
      if (now != last) Trace(TEXT("Speaker type changed to "), Number(*code));
      tell(now);
    } else {
      // Changes within the pause are taken in by the one reading after it. A stop ends the pause,
      // and the reading is not made.
      if (woken && !watch.Pause(kDriverSettleMs)) return;
      if (std::optional<DriverSpeakerCode> code = ReadDriverSpeakerCode(watch.Key(kDriverKey)))
        tell(FormFactorOf(*code));
    }
  });
}

}  // namespace Ostrel
