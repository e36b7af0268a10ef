// The audio stack's registry names as the tests, the test support and the example host spell
// them: where Windows keeps the audio endpoints, the APO's keys and the codec's state, the value
// names under them, the class registrations and Core Audio's ids, and the keys and the id of one
// endpoint. Written
// down here once and apart from the library's own (common/), so that a test never takes the
// library's word for a name that it checks.
#pragma once

#include <string>

#include "platform/win32.h"

namespace ostrel_testing::names {

using String = std::basic_string<WCHAR>;

// ---- Keys under HKEY_LOCAL_MACHINE -----------------------------------------------------------

// The endpoint lists; each endpoint's key is named by its GUID in braces (EndpointKey below).
inline const String kRenderList = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");
inline const String kCaptureList = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture");
// The APO's root key; an endpoint's APO settings key is ApoPath(guid), below it.
inline const String kApoRoot = TEXT("Software\\Zelvar Labs\\APO");
// The IDT codec's state, whose value "HP" says whether headphones are plugged in.
inline const String kIdtState = TEXT("Software\\IDT\\State");

// ---- Class registrations under HKEY_CLASSES_ROOT -----------------------------------------------

// The APO component's COM server, by the id that an endpoint's stream-effect slot holds.
inline const String kApoClassId = TEXT("{0d490185-0ef5-4e25-9994-ef95218a851c}");
inline const String kApoServerKey = TEXT("CLSID\\{0d490185-0ef5-4e25-9994-ef95218a851c}");
// The APO component's system object and Core Audio's device enumerator: where the Windows build
// registers the fake APO component and the audio service.
inline const String kApoSystemClassKey = TEXT("CLSID\\{FCDE348C-3789-43E4-B80D-BED94FBB02B8}");
inline const String kDeviceEnumeratorClassKey = TEXT("CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}");

// COM's IUnknown; Core Audio's device enumerator, the class and the interface that a program asks
// it for; and the interface of a client of its notifications.
inline constexpr IID kUnknownId = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID kDeviceEnumeratorClassId = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID kDeviceEnumeratorId = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID kNotificationClientId = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

// ---- Value names -------------------------------------------------------------------------------

// Under an endpoint's APO settings key (and the APO root): the speaker type, 1 internal speakers,
// 2 headphones, 3 external speakers.
inline const String kSpeakerValue = TEXT("{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9");
// Under an endpoint's FxProperties: the audio driver's flags, and the class id of its stream
// effect.
inline const String kHeadphoneMode = TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4");
inline const String kRedirectHeadphone = TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},1");
inline const String kInternalMode = TEXT("{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6");
inline const String kStreamEffectValue = TEXT("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5");
// Under an endpoint's Properties: the APO property set (the settings path, the preset path and
// the marker of an endpoint to provision), the hardware id and the form factor.
inline const String kApoPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0");
inline const String kPresetPathValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2");
inline const String kMarkerValue = TEXT("{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4");
inline const String kHardwareIdValue = TEXT("{b3f8fa53-0004-438e-9003-51a46e139bfc},2");
inline const String kFormFactorValue = TEXT("{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0");
// The form factor as a device property (PKEY_AudioEndpoint_FormFactor).
inline constexpr PROPERTYKEY kFormFactorKey = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};

// A codec's hardware id: vendor VEN_14F1, subsystem 103C3059.
inline const String kVen14F1HardwareId = TEXT("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_103C3059&REV_1001");

// ---- One endpoint ------------------------------------------------------------------------------

inline String EndpointKey(const String& guid) { return kRenderList + TEXT("\\") + guid; }
inline String Properties(const String& guid) { return EndpointKey(guid) + TEXT("\\Properties"); }
inline String FxProperties(const String& guid) { return EndpointKey(guid) + TEXT("\\FxProperties"); }
inline String CaptureEndpointKey(const String& guid) { return kCaptureList + TEXT("\\") + guid; }
inline String CaptureProperties(const String& guid) { return CaptureEndpointKey(guid) + TEXT("\\Properties"); }
inline String ApoPath(const String& guid) { return kApoRoot + TEXT("\\") + guid; }

// Core Audio's ids of a render and of a capture endpoint.
inline String RenderDeviceId(const String& guid) { return TEXT("{0.0.0.00000000}.") + guid; }
inline String CaptureDeviceId(const String& guid) { return TEXT("{0.0.1.00000000}.") + guid; }

// The preset file that provisioning looks for, in the machine's common application data folder.
inline String PresetFile(const String& common_app_data, const String& ssid, bool variant_81 = false) {
  return common_app_data + TEXT("\\Zelvar Labs\\APO\\presets_") + ssid + (variant_81 ? TEXT("_81") : TEXT("")) +
         TEXT(".xml");
}

}  // namespace ostrel_testing::names
