// A fake of the APO component's system object (class kCLSID_ZelvarAPOSystem): endpoints with a
// settings path and a headset state that a test chooses, faults on any method, and a count of
// every reference it hands out, so that a test can see that the library gave all of them back.
//
// The control functions below have plain C names and the C calling convention. On the model
// they are ordinary functions of the test library. On Windows the fake is the in-process COM
// server ostrel_fake_apo.dll, which exports them; a test process loads that DLL once and reaches
// them through GetProcAddress (the *Function types below), so that it drives the very instance
// that COM activates.
#pragma once

#include "platform/win32.h"

#if defined(_WIN32) && defined(OSTREL_COM_SERVER)
#  define FAKE_APO_API extern "C" __declspec(dllexport)
#else
#  define FAKE_APO_API extern "C"
#endif

// Forgets all endpoints and faults and starts counting references afresh; references handed out
// before are no longer counted. On the model it also (re)enters the class in the model's class
// table, which model::Reset() empties, so call it after model::Reset().
FAKE_APO_API void FakeApo_Reset();

// Appends an endpoint to the component's list, in the order that the enumerator delivers them.
// `registry_path` is what GetRegistryPath answers (nullptr: a null BSTR); `headset` what
// GetHeadsetState reports; `has_info4` whether the endpoint answers to IZelvarEndpointInfo4;
// `headset_result` and `path_result` the HRESULTs that those two methods return (on failure the
// out-parameter is left as the caller set it, or null for the path).
FAKE_APO_API void FakeApo_AddEndpoint(const WCHAR* registry_path, int headset, int has_info4,
                                      LONG headset_result, LONG path_result);

// Changes the headset state of the index-th endpoint (0-based, in the order added). Safe while
// other threads use the component; endpoint descriptions already handed out see the change.
FAKE_APO_API void FakeApo_SetHeadset(int index, int headset);

// Makes the n-th call from now (1-based) of `method` fail with `error`, or every call when n is 0.
// Methods are named "Interface::Method", as "IZelvarAPOSystem::Initialize" or
// "IZelvarEndpointInfo4::GetHeadsetState"; "create" is the creation of the system object. Returns
// 1 when the name is one of the component's, 0 otherwise (and arms nothing).
// On the model the same names also answer to model::FailNth/FailAll, except the creation, which
// is "ZelvarAPOSystem::Create" there.
FAKE_APO_API int FakeApo_Fail(const char* method, int n, LONG error);

// Calls of `method` (named as for FakeApo_Fail) since FakeApo_Reset, failed ones included; -1
// for a name that is not one of the component's.
FAKE_APO_API long FakeApo_Calls(const char* method);

// References that the component handed out (creation, QueryInterface, AddRef, the out-parameters
// of its methods) and did not get back. 0 also means that none of its objects is alive.
FAKE_APO_API long FakeApo_Outstanding();

// Model: removes the class from the model's class table, so that creating it fails with
// REGDB_E_CLASSNOTREG. Windows: nothing; the registration is the registry key that the test made.
FAKE_APO_API void FakeApo_Unregister();

// Makes (1) or stops making (0) the system object's Initialize create a message-only window on
// the calling thread, as a component does whose objects reach their apartment through a window:
// that thread must then take the window's messages. The system object and everything that it
// hands out afterwards (enumerators, endpoint descriptions) hold the window, and the last of them
// to be released destroys it; that must happen on the window's thread. FakeApo_Reset stops it.
FAKE_APO_API void FakeApo_UseWindow(int enabled);

// The window that the component has now, or null (before an Initialize made one, and after the
// window was destroyed); `thread_id`, when not null, receives the thread that it belongs to.
FAKE_APO_API HWND FakeApo_Window(DWORD* thread_id);

// How many times the window's procedure received `message`, one of WM_APP to 0xBFFF, on the
// window's own thread since FakeApo_Reset. The procedure answers such a message with its
// wParam + 1.
FAKE_APO_API long FakeApo_WindowMessages(UINT message);

typedef void (*FakeApo_ResetFunction)();
typedef void (*FakeApo_AddEndpointFunction)(const WCHAR*, int, int, LONG, LONG);
typedef void (*FakeApo_SetHeadsetFunction)(int, int);
typedef int (*FakeApo_FailFunction)(const char*, int, LONG);
typedef long (*FakeApo_OutstandingFunction)();
typedef long (*FakeApo_CallsFunction)(const char*);
typedef void (*FakeApo_UnregisterFunction)();
typedef void (*FakeApo_UseWindowFunction)(int);
typedef HWND (*FakeApo_WindowFunction)(DWORD*);
typedef long (*FakeApo_WindowMessagesFunction)(UINT);

// The control functions together, as a test process holds them: the functions above on the
// model, the DLL's exports on Windows.
struct FakeApoControl {
  FakeApo_ResetFunction reset = nullptr;
  FakeApo_AddEndpointFunction add_endpoint = nullptr;
  FakeApo_SetHeadsetFunction set_headset = nullptr;
  FakeApo_FailFunction fail = nullptr;
  FakeApo_OutstandingFunction outstanding = nullptr;
  FakeApo_UnregisterFunction unregister = nullptr;
  FakeApo_UseWindowFunction use_window = nullptr;
  FakeApo_WindowFunction window = nullptr;
  FakeApo_WindowMessagesFunction window_messages = nullptr;
  FakeApo_CallsFunction calls = nullptr;
};
