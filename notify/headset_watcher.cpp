#include "notify/headset_watcher.h"

#include <optional>

#include "common/codec_state.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/owners.h"
#include "common/registry.h"
#include "common/speaker_type.h"
#include "common/text.h"
#include "common/trace.h"
#include "provision/arrivals.h"

namespace Ostrel {
namespace {

constexpr DWORD kStartDelayMs = 600;
constexpr DWORD kPollMs = 300;

// The endpoint's APO settings path as the component reports it, through either of its two
// descriptions; empty text for a null BSTR.
template <typename EndpointInfo>
bool GetPath(EndpointInfo* info, String& path) {
  UniqueBstr text;
  if (FAILED(info->GetRegistryPath(text.put()))) {
    text.abandon();
    return false;
  }
  path = FromBstr(text.get());
  return true;
}

// Waits up to `period_ms` for `stop_event` while taking the thread's messages, as a single-threaded
// apartment must: COM and the objects made in it (the component's among them) may have windows on
// this thread, and a thread that never takes its messages hangs whoever sends to them (another
// program's broadcast included) and every call into those objects. Returns whether the stop event
// was seen set (or the wait failed, which ends the watcher as a stop does); false when the period
// ran out.
//
// The period runs from the call: the wait is for the rest of it after each message, so that
// messages neither stretch it nor cut it short. One posted message is taken at a time, and the
// stop event is looked at before each (it comes first in the wait), so that a stream of messages
// cannot hold the stop back. PeekMessageW also runs the messages sent to the thread's windows.
// MWMO_INPUTAVAILABLE wakes the wait for what is in the queue already, not only for what came
// since the thread last looked; after a look that took nothing (only sent messages, or input
// that no message stands for), only new input wakes it, so that the wait cannot spin on what
// stays in the queue. CoWaitForMultipleHandles would take only COM's own messages in a
// single-threaded apartment before Windows 8, which the library still serves.
bool WaitForStop(HANDLE stop_event, DWORD period_ms) {
  const DWORD start = GetTickCount();
  DWORD wake_on = MWMO_INPUTAVAILABLE;
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    const DWORD remaining = elapsed < period_ms ? period_ms - elapsed : 0;
    const DWORD woken = MsgWaitForMultipleObjectsEx(1, &stop_event, remaining, QS_ALLINPUT, wake_on);
    if (woken == WAIT_TIMEOUT) return false;
    if (woken != WAIT_OBJECT_0 + 1) return true;
    // The period is over: the check comes first, the messages after it.
    if (remaining == 0) return false;
    MSG message;
    const bool taken = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE;
    wake_on = taken ? MWMO_INPUTAVAILABLE : 0;
    if (!taken) continue;
    // A WM_QUIT is taken off the queue and dropped. The watcher's life is the service's to end,
    // through the stop event; no message loop above this one waits to be handed the quit, and
    // posting it again, as a nested loop does, would wake this wait at once for good.
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

HeadsetWatcher::HeadsetWatcher(const String& reg_path, VendorIdCache& support, HANDLE stop_event)
    : m_RegPath(reg_path),
      m_AudioSupport(support),
      m_StopThreadEvent(stop_event),
      m_Thread(Thread::Start(&HeadsetWatcher::sThreadEntry, this)) {}

HeadsetWatcher::~HeadsetWatcher() { m_Thread.JoinPersistently(); }

DWORD WINAPI HeadsetWatcher::sThreadEntry(LPVOID watcher) {
  static_cast<HeadsetWatcher*>(watcher)->HeadsetNotifyThread();
  return 0;
}

// Runs on its own thread, with COM initialised there for itself as a single-threaded apartment
// that takes its messages between the checks; every component reference is made, used and
// released on this thread. Reads the watcher's path, the service's query helper and its stop
// event, none of which changes while it runs. Ends once it sees the stop event, or soon after the
// start when the component has no description of the endpoint.
void HeadsetWatcher::HeadsetNotifyThread() {
  Sleep(kStartDelayMs);
  ScopedComInit com;
  // What throws (no memory) ends the watcher as an endpoint it cannot find does; every
  // reference it holds is released on the way out, before COM goes.
  NothingOnThrow([&] {
    ComPtr<IZelvarEndpointInfo> info = FindEndpointInfo();
    ComPtr<IZelvarEndpointInfo4> ei4;
    if (info) Filled(info->QueryInterface(kIID_IZelvarEndpointInfo4, ei4.put_void()), ei4);
    if (!ei4) return;

    // Writing is decided once: only a first check that gave a state, on a "VEN_14F1" codec, allows
    // the watcher to record states at all. What it remembers as recorded is only what a write
    // made: a state whose write failed is written again at the next poll, not left out of the
    // registry until the plug changes.
    bool headset = false;
    bool writing_enabled = false;
    std::optional<bool> recorded;
    auto record = [&] {
      if (writing_enabled && recorded != headset && SetRegistryHeadsetValue(headset)) recorded = headset;
    };
    if (IsHeadsetConnected(ei4.get(), headset)) {
      String path;
      if (GetPath(ei4.get(), path) && m_AudioSupport.IsVendorID(path, TEXT("VEN_14F1"))) {
        writing_enabled = true;
        record();
      }
    }

    while (!WaitForStop(m_StopThreadEvent, kPollMs)) {
      // The library's one periodic thread: an arrival that found no thread to provision it gets
      // another chance every poll.
      ResumeArrivals();
      bool now = false;
      if (IsHeadsetConnected(ei4.get(), now) && now != headset) {
        headset = now;
        Trace(TEXT("Headset connection change to "), now ? TEXT("True") : TEXT("False"));
      }
      record();
    }
  });
}

// The component's description of the service's endpoint: the first whose APO settings path
// equals m_RegPath exactly, letter case included. Needs COM on the calling thread.
ComPtr<IZelvarEndpointInfo> HeadsetWatcher::FindEndpointInfo() {
  ComPtr<IZelvarAPOSystem> system;
  if (!Filled(CoCreateInstance(kCLSID_ZelvarAPOSystem, nullptr, CLSCTX_ALL, kIID_IZelvarAPOSystem,
                               system.put_void()),
              system))
    return {};
  if (FAILED(system->Initialize(nullptr))) return {};
  ComPtr<IZelvarEndpointEnumerator> endpoints;
  if (!Filled(system->GetEndpointEnumerator(endpoints.put()), endpoints)) return {};
  for (;;) {
    ComPtr<IZelvarEndpointInfo> info;
    if (endpoints->Next(info.put()) != S_OK || !info) {
      info.abandon();
      return {};
    }
    String path;
    if (GetPath(info.get(), path) && path == m_RegPath) return info;
  }
}

// Whether a headset is connected, from the component and, when it says none or cannot say, from
// the codec driver's own state for the two codec vendors that keep one. Returns whether the state
// written into `is_connected` is determined.
bool HeadsetWatcher::IsHeadsetConnected(IZelvarEndpointInfo4* ei4, bool& is_connected) {
  INT state = 0;
  bool determined = SUCCEEDED(ei4->GetHeadsetState(&state));
  is_connected = determined && state != 0;
  if (is_connected) return determined;

  String path;
  if (!GetPath(ei4, path)) return determined;
  if (std::optional<bool> headphones = FirstRecordedCodecReportsHeadphones(
          [&](const WCHAR* vendor_id) { return m_AudioSupport.IsVendorID(path, vendor_id); })) {
    is_connected = *headphones;
    determined = true;
  }
  return determined;
}

// Records the headset state as the APO's speaker-type value, in the key that the speaker-type
// watcher watches: both reach it in the audio stack's view, where the APO keeps its settings.
// Returns whether the value was written: false when the key did not open or the write failed.
bool HeadsetWatcher::SetRegistryHeadsetValue(bool headset_connected) {
  UniqueKey key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_RegPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return false;
  const ApoSpeakerCode code = headset_connected ? ApoSpeakerCode::kHeadphones : ApoSpeakerCode::kInternalSpeakers;
  return WriteDword(key.get(), speaker_prop, Number(code)) == ERROR_SUCCESS;
}

}  // namespace Ostrel
