// The audio service: Core Audio's device enumerator over the endpoints that the registry holds
// where Windows keeps them, HKLM\Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio
// \Render|Capture\{GUID} (DeviceState, Properties, FxProperties), with default endpoints per flow
// and role and endpoint notifications delivered on a thread of the service's own.
//
// The control functions below have plain C names and the C calling convention. On the model
// they are ordinary functions of the test library and the service is a class in the model's class
// table. On Windows the service is the in-process COM server ostrel_fake_audio.dll, registered over
// CLSID_MMDeviceEnumerator; a test process loads that DLL once and reaches these functions through
// GetProcAddress (the *Function types below), so that it drives the very instance COM activates.
//
// Threading: every function may be called from any thread. Registered notification clients are
// called on the service's notification thread only, one notification at a time, in the order the
// changes were made; that thread does not initialise COM. Once
// UnregisterEndpointNotificationCallback has returned, the client is never called again: when a
// call to it is in progress on the notification thread, the unregistration waits for it. As on
// Windows, where both would wait for the notification in progress and so for themselves, a
// registration or an unregistration made on the notification thread is a fault of the caller: it
// is reported as a problem (a failure of the test on the model, AudioService_TakeProblems on
// Windows) and answers E_UNEXPECTED, changing nothing. So is an unregistration whose wait for the
// notification in progress lasts 10 s (that notification waits for the unregistration, on some
// other thread): it gives up, the client still registered, rather than hang as Windows would.
//
// Choices where the service has no Windows behaviour to copy:
// - An endpoint key without a readable four-byte DeviceState counts as DEVICE_STATE_NOTPRESENT.
// - A device whose endpoint key has gone reports DEVICE_STATE_NOTPRESENT from GetState, and
//   OpenPropertyStore fails with E_NOTFOUND.
// - The default endpoint of a flow and role is what AudioService_SetDefault recorded; it is
//   reported only while its key exists and it is active, otherwise GetDefaultAudioEndpoint
//   answers E_NOTFOUND. Removing an endpoint clears the defaults that named it (and notifies them
//   with a null id).
// - A property store is a snapshot of the endpoint's Properties key taken by OpenPropertyStore.
//   Only value names of the form "{FMTID},pid" are properties (GUID hex digits in either case).
//   REG_DWORD (four bytes) reads as VT_UI4, REG_SZ and REG_EXPAND_SZ (unexpanded) as VT_LPWSTR,
//   REG_BINARY as VT_BLOB; other types, and DWORDs of another size, fail with E_NOTIMPL and are
//   reported as unsupported. Only STGM_READ stores are implemented.
// - Registering a client twice keeps one registration; unregistering an unknown client answers
//   E_NOTFOUND.
#pragma once

#include "platform/win32.h"

#if defined(_WIN32) && defined(OSTREL_COM_SERVER)
#  define AUDIO_SERVICE_API extern "C" __declspec(dllexport)
#else
#  define AUDIO_SERVICE_API extern "C"
#endif

// Ends the notification thread, forgets registered clients, pending notifications, defaults and
// faults, and starts counting objects afresh (objects made before no longer move the count). The
// registry is left as it is. On the model it also (re)enters the class in the model's class table,
// which model::Reset() empties, so call it after model::Reset().
AUDIO_SERVICE_API void AudioService_Reset();

// Creates (or updates) the endpoint's key with DeviceState = `state` and its Properties and
// FxProperties subkeys. `flow` is eRender or eCapture; `guid` the endpoint GUID in braces.
// With `notify`, OnDeviceAdded goes to the registered clients. Returns 1 on success, 0 otherwise.
AUDIO_SERVICE_API int AudioService_AddEndpoint(int flow, const WCHAR* guid, DWORD state, int notify);

// Deletes the endpoint's key tree and sends OnDeviceRemoved; defaults that named it are cleared
// and sent as OnDefaultDeviceChanged with a null id. Returns 1 when the endpoint existed.
AUDIO_SERVICE_API int AudioService_RemoveEndpoint(const WCHAR* device_id);
// Sends OnDeviceAdded with `device_id` exactly as given, whether or not an endpoint has it: what a
// client must cope with when the platform hands it an id of an unexpected form.
AUDIO_SERVICE_API int AudioService_AnnounceArrival(const WCHAR* device_id);

// Writes DeviceState and sends OnDeviceStateChanged. Returns 1 when the endpoint exists.
AUDIO_SERVICE_API int AudioService_SetState(const WCHAR* device_id, DWORD state);

// Records the default endpoint of one flow (eRender, eCapture) and role, or none with a null or
// empty `device_id`, and sends OnDefaultDeviceChanged(flow, role, id or null). Returns 1 on
// success, 0 for a bad flow or role or an id that names no endpoint of that flow.
AUDIO_SERVICE_API int AudioService_SetDefault(int flow, int role, const WCHAR* device_id);

// Writes a REG_DWORD device property under the endpoint's Properties key and sends
// OnPropertyValueChanged. Returns 1 when the endpoint exists and the write succeeded.
AUDIO_SERVICE_API int AudioService_SetProperty(const WCHAR* device_id, const PROPERTYKEY* key,
                                               DWORD value);

// Waits until every notification queued so far has been delivered. Returns 1, or 0 on time-out
// (and when called from the notification thread, where it could only wait for itself).
AUDIO_SERVICE_API int AudioService_WaitIdle(DWORD timeout_ms);

// Makes the n-th call from now (1-based) of `method` fail with `error`, or every call when n is 0.
// Methods are named "Interface::Method" ("IMMDeviceEnumerator::GetDevice", "IMMDevice::GetId",
// "IPropertyStore::GetValue", ...); "MMDeviceEnumerator::Create" is the creation of an
// enumerator. On the model this arms model::FailNth/FailAll, so that model::ClearFaults() and
// model::CallCount() see these names too. Returns 1 when the name is one of the service's.
AUDIO_SERVICE_API int AudioService_Fail(const char* method, int n, LONG error);

// The service's COM objects (enumerators, collections, devices, property stores) alive now.
AUDIO_SERVICE_API long AudioService_LiveObjects();

// Ends the notification thread (joining it; notifications not yet delivered are dropped). The
// next notification starts a new one.
AUDIO_SERVICE_API void AudioService_Shutdown();

// The problems the service reported (unsupported calls, calls that would deadlock on Windows)
// since the last AudioService_Reset or AudioService_TakeProblems, whose count starts afresh. On
// the model each is also the model's complaint of an unsupported call; on Windows, where it is a
// line on stderr, this is how a fixture hears of it.
AUDIO_SERVICE_API long AudioService_TakeProblems();

// The `index`-th client registered now, in the order of registration, exactly as it was handed
// to RegisterEndpointNotificationCallback; null past the end (and for a negative index). No
// reference is taken, as the service takes none: the pointer is the registrant's and stays valid
// only while the client stays registered. For tests of a client that only the platform sees.
AUDIO_SERVICE_API IMMNotificationClient* AudioService_RegisteredClient(int index);

typedef void (*AudioService_ResetFunction)();
typedef int (*AudioService_AddEndpointFunction)(int, const WCHAR*, DWORD, int);
typedef int (*AudioService_RemoveEndpointFunction)(const WCHAR*);
typedef int (*AudioService_AnnounceArrivalFunction)(const WCHAR*);
typedef int (*AudioService_SetStateFunction)(const WCHAR*, DWORD);
typedef int (*AudioService_SetDefaultFunction)(int, int, const WCHAR*);
typedef int (*AudioService_SetPropertyFunction)(const WCHAR*, const PROPERTYKEY*, DWORD);
typedef int (*AudioService_WaitIdleFunction)(DWORD);
typedef int (*AudioService_FailFunction)(const char*, int, LONG);
typedef long (*AudioService_LiveObjectsFunction)();
typedef void (*AudioService_ShutdownFunction)();
typedef IMMNotificationClient* (*AudioService_RegisteredClientFunction)(int);
typedef long (*AudioService_TakeProblemsFunction)();

// The control functions together, as a test process holds them: the functions above on the
// model, the DLL's exports on Windows.
struct AudioServiceControl {
  AudioService_ResetFunction reset = nullptr;
  AudioService_AddEndpointFunction add_endpoint = nullptr;
  AudioService_RemoveEndpointFunction remove_endpoint = nullptr;
  AudioService_SetStateFunction set_state = nullptr;
  AudioService_SetDefaultFunction set_default = nullptr;
  AudioService_SetPropertyFunction set_property = nullptr;
  AudioService_WaitIdleFunction wait_idle = nullptr;
  AudioService_FailFunction fail = nullptr;
  AudioService_LiveObjectsFunction live_objects = nullptr;
  AudioService_ShutdownFunction shutdown = nullptr;
  AudioService_AnnounceArrivalFunction announce_arrival = nullptr;
  AudioService_RegisteredClientFunction registered_client = nullptr;
  AudioService_TakeProblemsFunction take_problems = nullptr;
};
