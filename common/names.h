// Registry paths, value names, class ids and interface ids that several subsystems share, each
// spelt once: a path below another is made from it (SubkeyPath), not spelt again. The four
// speaker-type values keep the names by which the APO's and the driver's engineers know them.
#pragma once

#include "platform/win32.h"

namespace Ostrel {

// The render endpoint list; each endpoint's key is named by its GUID in braces.
inline constexpr const WCHAR* kRenderListKey =
    TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");

inline constexpr const WCHAR* kApoRootKey = TEXT("Software\\Zelvar Labs\\APO");
inline constexpr const WCHAR* kIdtStateKey = TEXT("Software\\IDT\\State");
inline constexpr const WCHAR* kIdtHeadphoneValue = TEXT("HP");

// The APO's speaker-type value under an endpoint's APO settings key: 1 internal speakers,
// 2 headphones, 3 external speakers.
inline constexpr const WCHAR* speaker_prop = TEXT("{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9");
// The same value name as spelt under the APO root key (value names ignore case).
inline constexpr const WCHAR* kApoRootSpeakerValue =
    TEXT("{66E88EA2-A239-4E1F-82FF-2F45359AEC94},9");

// The audio driver's flags under an endpoint's "FxProperties" key.
inline constexpr const WCHAR* sPKEY_DRV_Headphone_Mode = TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4");
inline constexpr const WCHAR* sPKEY_DRV_RedirectHeadphone_Enable =
    TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},1");
inline constexpr const WCHAR* sPKEY_DRV_Internal_Mode = TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6");

// The APO property set in an endpoint's device properties.
inline constexpr const WCHAR* kApoSettingsPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0");
inline constexpr const WCHAR* kPresetPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2");
inline constexpr const WCHAR* kPresetMarkerValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4");

// The class id of the endpoint's stream effect, under "FxProperties".
inline constexpr const WCHAR* kStreamEffectValue = TEXT("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5");
// The APO component's COM server, as registered and as it appears in the stream-effect slot.
inline constexpr const WCHAR* kApoServerClassId = TEXT("{0d490185-0ef5-4e25-9994-ef95218a851c}");

inline constexpr const WCHAR* kPresetFolder = TEXT("\\Zelvar Labs\\APO\\presets_");

// Core Audio.
inline constexpr CLSID kCLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID kIID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID kIID_IMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
inline constexpr IID kIID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// PKEY_AudioEndpoint_FormFactor.
inline constexpr PROPERTYKEY kPKEY_AudioEndpoint_FormFactor = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};


}  // namespace Ostrel
