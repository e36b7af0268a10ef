// The APO component's COM interfaces, as the library calls them. The component lives outside the
// library; every method holds its place in the interface table, also those the library never
// calls.
#pragma once

#include "platform/win32.h"

struct IZelvarEndpointInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceId(BSTR* device_id) = 0;
  // The endpoint's APO settings path; the caller frees it with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE GetRegistryPath(BSTR* path) = 0;

 protected:
  ~IZelvarEndpointInfo() = default;
};

struct IZelvarEndpointInfo4 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceId(BSTR* device_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRegistryPath(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFormFactor(INT* form_factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVendorId(BSTR* vendor_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSubsystemId(BSTR* ssid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPresetPath(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPresetPath(BSTR path) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEffectState(INT* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEffectState(INT enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetJackCount(INT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetJackState(INT jack, INT* state) = 0;
  // Nonzero when a headset is connected to the endpoint.
  virtual HRESULT STDMETHODCALLTYPE GetHeadsetState(INT* state) = 0;

 protected:
  ~IZelvarEndpointInfo4() = default;
};

struct IZelvarEndpointEnumerator : IUnknown {
  // Exactly S_OK with the next endpoint; anything else, S_FALSE included, means none is left.
  virtual HRESULT STDMETHODCALLTYPE Next(IZelvarEndpointInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;

 protected:
  ~IZelvarEndpointEnumerator() = default;
};

struct IZelvarAPOSystem : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetEndpointEnumerator(IZelvarEndpointEnumerator** endpoints) = 0;
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPCWSTR options) = 0;

 protected:
  ~IZelvarAPOSystem() = default;
};

namespace Ostrel {

inline constexpr CLSID kCLSID_ZelvarAPOSystem = {
    0xFCDE348C, 0x3789, 0x43E4, {0xB8, 0x0D, 0xBE, 0xD9, 0x4F, 0xBB, 0x02, 0xB8}};
inline constexpr IID kIID_IZelvarAPOSystem = {
    0x5A7F4B55, 0x4786, 0x4B2B, {0x9C, 0x58, 0xCE, 0xB5, 0x87, 0xDE, 0x60, 0x1C}};
inline constexpr IID kIID_IZelvarEndpointInfo4 = {
    0x49716D7B, 0x0ED9, 0x442B, {0x8F, 0x8A, 0xBF, 0x38, 0x26, 0xBD, 0x9B, 0x15}};
// The library never asks for these two by id; the component answers to them.
inline constexpr IID kIID_IZelvarEndpointEnumerator = {
    0x2B1C6E4A, 0x51D3, 0x4C7E, {0x9A, 0x10, 0x3E, 0x5D, 0x7A, 0x41, 0x0C, 0x21}};
inline constexpr IID kIID_IZelvarEndpointInfo = {
    0x7E0F2D93, 0x8C44, 0x4F61, {0xB2, 0x37, 0x15, 0xA9, 0x6C, 0xD8, 0x3E, 0x42}};

}  // namespace Ostrel
