#include "notify/headset_watcher.h"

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

}  // namespace

HeadsetWatcher::HeadsetWatcher(const String& reg_path, VendorIdCache& support, HANDLE stop_event)
    : m_RegPath(reg_path),
      m_AudioSupport(support),
      m_StopThreadEvent(stop_event),
      m_Thread(&HeadsetWatcher::HeadsetNotifyThread, this) {}

HeadsetWatcher::~HeadsetWatcher() { m_Thread.join(); }

// Runs on its own thread, with COM initialised there for itself; every component reference is
// made, used and released on this thread. Reads the watcher's path, the service's query helper
// and its stop event, none of which changes while it runs. Ends once it sees the stop event, or
// soon after the start when the component has no description of the endpoint.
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
    // the watcher to record states at all.
    bool headset = false;
    bool writing_enabled = false;
    if (IsHeadsetConnected(ei4.get(), headset)) {
      String path;
      if (GetPath(ei4.get(), path) && m_AudioSupport.IsVendorID(path, TEXT("VEN_14F1"))) {
        SetRegistryHeadsetValue(headset);
        writing_enabled = true;
      }
    }

    while (WaitForSingleObject(m_StopThreadEvent, kPollMs) == WAIT_TIMEOUT) {
      // The library's one periodic thread: an arrival that found no thread to provision it gets
      // another chance every poll.
      ResumeArrivals();
      bool now = false;
      if (!IsHeadsetConnected(ei4.get(), now) || now == headset) continue;
      headset = now;
      Trace(TEXT("Headset connection change to "), now ? TEXT("True") : TEXT("False"));
      if (writing_enabled) SetRegistryHeadsetValue(now);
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
void HeadsetWatcher::SetRegistryHeadsetValue(bool headset_connected) {
  UniqueKey key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_RegPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return;
  const ApoSpeakerCode code = headset_connected ? ApoSpeakerCode::kHeadphones : ApoSpeakerCode::kInternalSpeakers;
  WriteDword(key.get(), speaker_prop, Number(code));
}

}  // namespace Ostrel
