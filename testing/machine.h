// The machine fixture: a fresh machine for each test, and what Win32 alone cannot set up
// (endpoints appearing, default-device changes, the OS version, the APO component, files).
//
// On the model every Machine is a new model (model::Reset) with the audio service and the fake
// APO component in the COM class table, of the kind Is64BitWindows() says. On Windows (under Wine) the test keys are deleted from
// the test run's own prefix, and the audio service and the fake APO component are in-process COM
// server DLLs registered there; the fixture drives them through functions that those DLLs export.
// A call that a platform cannot honour returns false, so that the test can skip and say why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace ostrel_testing {

using String = std::basic_string<WCHAR>;

// What is held open, as far as the platform lets us count it. On Windows only what the fakes
// count themselves (their COM objects and the references they handed out) is known; the fields
// that cannot be counted there are -1.
struct Holdings {
  long open_keys = 0;
  long open_handles = 0;
  long com_objects = 0;
  long cotaskmem_blocks = 0;
  long bstrs = 0;
  bool operator==(const Holdings& other) const {
    return open_keys == other.open_keys && open_handles == other.open_handles &&
           com_objects == other.com_objects && cotaskmem_blocks == other.cotaskmem_blocks &&
           bstrs == other.bstrs;
  }
};

struct FakeApoEndpoint {
  String registry_path;       // what GetRegistryPath answers
  bool headset = false;       // what GetHeadsetState answers
  bool has_info4 = true;      // whether QueryInterface for IZelvarEndpointInfo4 succeeds
  HRESULT headset_result = S_OK;  // what GetHeadsetState returns
  HRESULT path_result = S_OK;     // what GetRegistryPath returns
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static bool IsModel();
  // Whether the machine is a 64-bit Windows, on which this (32-bit) process sees the registry's
  // redirected 32-bit view and the redirected system folder by default. On the model every
  // Machine is such a machine unless the environment says OSTREL_MODEL_WINDOWS=32, which makes it
  // a 32-bit Windows with one view; on Windows it is what IsWow64Process says.
  static bool Is64BitWindows();

  // ---- Registry (portable: written through the Win32 API) ----
  // Applies .reg text ("REGEDIT4" or "Windows Registry Editor Version 5.00"); on a malformed
  // line nothing is applied. Returns false on failure, with the line's number and the reason in
  // LoadRegError() (and on stderr), so that a test writes
  //   ASSERT_TRUE(machine.LoadReg(text)) << machine.LoadRegError();
  // The fixture does not depend on the test framework: the example host uses it too.
  bool LoadReg(const std::string& text);
  const std::string& LoadRegError() const;

  // ---- Endpoints (the audio service) ----
  // Each adds the endpoint's key under MMDevices\Audio\Render|Capture with DeviceState,
  // Properties and FxProperties, and returns its device id "{0.0.0.00000000}.{GUID}" (render) or
  // "{0.0.1.00000000}.{GUID}" (capture). `notify` sends OnDeviceAdded to registered clients.
  String AddRenderEndpoint(const String& guid, DWORD state = DEVICE_STATE_ACTIVE, bool notify = false);
  String AddCaptureEndpoint(const String& guid, DWORD state = DEVICE_STATE_ACTIVE, bool notify = false);
  // The changes below return false (and say why on stderr) when the endpoint does not exist or
  // the registry refused the write. Defaults that named a removed endpoint are cleared, each
  // with OnDefaultDeviceChanged(flow, role, null).
  bool RemoveEndpoint(const String& device_id);                    // OnDeviceRemoved
  // Sends OnDeviceAdded with `device_id` as given, for an id of a form no endpoint has.
  bool AnnounceArrival(const String& device_id);
  bool SetEndpointState(const String& device_id, DWORD state);     // OnDeviceStateChanged
  // Sets the default for one flow and role, or none with empty text; OnDefaultDeviceChanged.
  // Defaults of different flows and roles are independent of each other.
  bool SetDefaultEndpoint(EDataFlow flow, ERole role, const String& device_id);
  // Writes a device property (REG_DWORD) and sends OnPropertyValueChanged.
  bool SetEndpointProperty(const String& device_id, const PROPERTYKEY& key, DWORD value);
  // Blocks until every notification queued so far has been delivered (bounded; false on time-out).
  bool WaitForNotifications(DWORD timeout_ms = 5000);
  // Fails the audio service's interface method ("IMMDeviceEnumerator::GetDevice", ...) as the
  // model's fault injection does: the n-th call from now, or every call (n = 0).
  bool FailAudioMethod(const char* method, int n, HRESULT error);
  // The audio service's COM objects alive now (enumerators, collections, devices, stores).
  long AudioObjects() const;
  // The problems the audio service reported since the machine was made or this was last asked
  // (calls it does not implement, calls that would deadlock on Windows), counted afresh from now:
  // for a test that makes one on purpose. On the model each is also the model's complaint.
  long TakeAudioProblems();
  // The `index`-th notification client registered with the audio service now (in the order of
  // registration), as it was registered; null past the end. The pointer is the registrant's and
  // no reference is taken: it is valid only while the client stays registered.
  IMMNotificationClient* RegisteredClient(size_t index) const;

  // ---- The APO component ----
  // Replaces the component's endpoints; this also clears its faults and restarts its reference
  // count (and, on the model, registers it again), so call it before FailApoMethod or RemoveApo.
  void SetApoEndpoints(const std::vector<FakeApoEndpoint>& endpoints);
  void SetApoHeadset(size_t index, bool headset);
  // Fails one of the component's methods ("IZelvarAPOSystem::Initialize", ...), n as above;
  // "create" fails the creation of the system object.
  bool FailApoMethod(const char* method, int n, HRESULT error);
  // References the component handed out and did not get back.
  long ApoOutstandingReferences() const;
  // Removes the component's registration altogether.
  void RemoveApo();
  // Makes the component's Initialize create a message-only window on the thread that initialises
  // it (FakeApo_UseWindow); call it after SetApoEndpoints, which turns it off. The window, its
  // thread, and how many times it received a message of WM_APP to 0xBFFF (answered wParam + 1).
  void UseApoWindow(bool enabled);
  HWND ApoWindow(DWORD* thread_id = nullptr) const;
  long ApoWindowMessages(UINT message) const;
  // Calls of one of the component's methods since SetApoEndpoints (-1 for an unknown name).
  long ApoCalls(const char* method) const;

  // Gives the existing key `path` under `root` (in the audio stack's view: the 64-bit one on
  // 64-bit Windows) a security that refuses `rights` to everyone, so that an open asking for any
  // of them fails with ERROR_ACCESS_DENIED. On Windows the key's own security is changed, and
  // put back when the Machine goes.
  bool DenyKeyAccess(HKEY root, const String& path, REGSAM rights);

  // ---- Operating system, folders, files ----
  bool SetOsVersion(DWORD major, DWORD minor, WORD service_pack_major = 0, WORD service_pack_minor = 0);
  // The common application data folder as the platform reports it, without trailing separator.
  String CommonAppData() const;
  // Makes the shell's setting of the common application data folder `path` (a full path shorter
  // than MAX_PATH) from now on; the folder is made unless `make_folder` is false, and the shell
  // then reports that it cannot give the folder. On Windows the shell's setting is written, and
  // put back when the Machine goes.
  bool SetCommonAppData(const String& path, bool make_folder = true);
  // Files and folders, parents included. On Windows they are real and the fixture removes
  // what it created when it goes.
  bool AddFile(const String& path);
  bool AddFolder(const String& path);
  // A server file with a version resource of product version major.minor.build.revision, or
  // without a version resource when `has_version` is false. On Windows these are real DLLs that
  // the test build made; only the versions it built (3.0.77.5, 3.1.0.0, none) are available.
  bool AddServerFile(const String& path, bool has_version, WORD major, WORD minor, WORD build,
                     WORD revision);

  // The process's current directory, made if missing; on Windows the old one comes back when the
  // Machine goes.
  bool ChangeCurrentDirectory(const String& path);
  // The system folder as this process sees it: where the loader looks for a bare module name
  // (C:\Windows\System32 on 32-bit Windows, the 32-bit C:\Windows\SysWOW64 on 64-bit Windows).
  static String ProcessSystemFolder();

  // ---- Accounting ----
  Holdings Held() const;

  // Told, when a Machine of the model goes, of what the test left open since the Machine was made
  // (keys, handles, COM objects, CoTaskMem blocks, BSTRs), after the library's own threads have
  // ended; and, when a Machine on Windows goes, of the problems that the audio service reported
  // meanwhile (on the model they reach the test as the model's complaints). The test harness makes
  // that a failure of the test; by default it is printed.
  using LeakReporter = void (*)(const std::string& message);
  static void SetLeakReporter(LeakReporter reporter);

 private:
  struct Impl;
  Impl* m_Impl;
};

}  // namespace ostrel_testing
