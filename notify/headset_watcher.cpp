// The headset watcher: the body of the thread that asks the APO component whether a headset is
// plugged into the service's endpoint and records the answer as the APO's speaker-type value,
// where the speaker-type watcher picks it up.
#include "common/codec_state.h"
#include "common/names.h"
#include "common/no_throw.h"
#include "common/owners.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/zelvar.h"
#include "ostrel/AudioNotify.h"

namespace Ostrel {
namespace {

constexpr DWORD kStartDelayMs = 600;
constexpr DWORD kPollMs = 300;
constexpr DWORD kApoHeadphones = 2;
constexpr DWORD kApoInternalSpeakers = 1;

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

// Runs on its own thread, with COM initialised there for itself; every component reference is
// made, used and released on this thread. Reads m_RegPath, m_AudioSupport and m_StopThreadEvent,
// which stay unchanged while it runs. Ends once it sees the stop event, or soon after the start
// when the component has no description of the endpoint. It never calls the host.
void AudioNotify::HeadsetNotifyThread() {
  Sleep(kStartDelayMs);
  ScopedComInit com;
  // What throws (no memory) ends the watcher as an endpoint it cannot find does; every
  // reference it holds is released on the way out, before COM goes.
  NothingOnThrow([&] {
    ComPtr<IZelvarEndpointInfo> info;
    *info.put() = FindEndpointInfo();
    ComPtr<IZelvarEndpointInfo4> ei4;
    if (info) Filled(info->QueryInterface(kIID_IZelvarEndpointInfo4, ei4.put_void()), ei4);
    if (!ei4) return;

    // Writing is decided once: only a first check that gave a state, on a "VEN_14F1" codec, allows
    // the watcher to record states at all.
    bool headset = false;
    bool writing_enabled = false;
    if (IsHeadsetConnected(ei4.get(), headset)) {
      String path;
      if (GetPath(ei4.get(), path) && m_AudioSupport->IsVendorID(path, TEXT("VEN_14F1"))) {
        SetRegistryHeadsetValue(headset);
        writing_enabled = true;
      }
    }

    while (WaitForSingleObject(m_StopThreadEvent.get(), kPollMs) == WAIT_TIMEOUT) {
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
IZelvarEndpointInfo* AudioNotify::FindEndpointInfo() {
  ComPtr<IZelvarAPOSystem> system;
  if (!Filled(CoCreateInstance(kCLSID_ZelvarAPOSystem, nullptr, kClassContextAll, kIID_IZelvarAPOSystem,
                               system.put_void()),
              system))
    return nullptr;
  if (FAILED(system->Initialize(nullptr))) return nullptr;
  ComPtr<IZelvarEndpointEnumerator> endpoints;
  if (!Filled(system->GetEndpointEnumerator(endpoints.put()), endpoints)) return nullptr;
  for (;;) {
    ComPtr<IZelvarEndpointInfo> info;
    if (endpoints->Next(info.put()) != S_OK || !info) {
      info.abandon();
      return nullptr;
    }
    String path;
    if (GetPath(info.get(), path) && path == m_RegPath) return info.detach();
  }
}

// Whether a headset is connected, from the component and, when it says none or cannot say, from
// the codec driver's own state for the two codec vendors that keep one. Returns whether the state
// written into `is_connected` is determined.
bool AudioNotify::IsHeadsetConnected(IZelvarEndpointInfo4* ei4, bool& is_connected) {
  INT state = 0;
  bool determined = SUCCEEDED(ei4->GetHeadsetState(&state));
  is_connected = determined && state != 0;
  if (is_connected) return determined;

  String path;
  if (!GetPath(ei4, path)) return determined;
  // Both vendors' states are asked for in turn; the last that gives one decides.
  for (auto [vendor, reported] : {std::make_pair(TEXT("VEN_111D"), &IdtReportsHeadphones),
                                  std::make_pair(TEXT("VEN_14F1"), &ApoRootReportsHeadphones)}) {
    if (!m_AudioSupport->IsVendorID(path, vendor)) continue;
    if (std::optional<bool> headphones = reported()) {
      is_connected = *headphones;
      determined = true;
    }
  }
  return determined;
}

// Records the headset state as the APO's speaker-type value, in the key that the speaker-type
// watcher watches: both reach it in the audio stack's view, where the APO keeps its settings.
void AudioNotify::SetRegistryHeadsetValue(bool headset_connected) {
  UniqueKey key = OpenAudioStackKey(HKEY_LOCAL_MACHINE, m_RegPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return;
  DWORD value = headset_connected ? kApoHeadphones : kApoInternalSpeakers;
  WriteDword(key.get(), speaker_prop, value);
}

}  // namespace Ostrel
