// Control of the in-process model of Windows: what a test or the machine fixture uses to set a
// machine up, to look at what is held open, and to make calls fail on purpose. Nothing in the
// library includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/model/win32_model.h"

namespace model {

using wstring = std::basic_string<WCHAR>;

// Throws the whole machine away and starts a new, empty one: registry (HKLM and HKCR with their
// views), kernel objects, COM class table, files, environment, OS version, faults and counters.
// Must not be called while threads that use the model are still running.
WINMODEL_API void Reset();

// ---- Accounting ------------------------------------------------------------------------------

struct Counts {
  long open_keys = 0;         // HKEYs returned by RegOpenKeyExW/RegCreateKeyExW, not yet closed
  long open_handles = 0;      // events and thread handles not yet closed
  long com_objects = 0;       // live objects that registered themselves with ObjectCreated()
  long cotaskmem_blocks = 0;  // CoTaskMemAlloc blocks not yet freed
  long bstrs = 0;             // SysAllocString* strings not yet freed
  long com_initialized_threads = 0;  // threads whose CoInitialize has not been balanced
  long module_refs = 0;       // GetModuleHandleExW references not yet dropped
  long running_threads = 0;   // CreateThread threads that have not yet ended
  long windows = 0;           // CreateWindowExW windows not yet destroyed
  long held_locks = 0;        // SRW locks held now, each shared holder counted
  long sleeping_threads = 0;  // threads inside SleepConditionVariableSRW
};
WINMODEL_API Counts GetCounts();
// Whether GetModuleHandleExW pinned the module (GET_MODULE_HANDLE_EX_FLAG_PIN) since the last
// Reset(): it then stays loaded until the process ends.
WINMODEL_API bool ModulePinned();

// The keys that RegOpenKeyExW and RegCreateKeyExW opened since the last Reset() or
// ClearOpenedKeys(), in the order they were opened; failed opens are not kept. The path is the
// key's full path from its root, "HKLM\..." or "HKCR\...", spelt as the callers spelt it (the
// path of the key that the call started from, then the names given to the call), before any
// WOW64 redirection. It tells a test where an operation read, which the counts above cannot.
// The record keeps the first 16384 opens; OpenedKeys() reports a record that had to drop some
// through Unsupported().
struct OpenedKey {
  wstring path;
  DWORD thread_id = 0;  // the opening thread, as GetCurrentThreadId() gives it there
};
WINMODEL_API std::vector<OpenedKey> OpenedKeys();
WINMODEL_API void ClearOpenedKeys();

// How deep a key may lie below its root key. Windows allows 512 levels, and so does the model
// after every Reset(); RegCreateKeyExW refuses a deeper key and creates nothing of it. A test of
// how the model itself copes with deep trees may allow more.
WINMODEL_API void SetKeyDepthLimit(size_t levels);

// COM objects implemented by the model's users (the audio service, the fake APO component) call
// these from their constructors and destructors so that a test can see that every reference it
// handed out came back.
WINMODEL_API void ObjectCreated();
WINMODEL_API void ObjectDestroyed();

// ---- Fault injection -------------------------------------------------------------------------

// The function name is the model call's own name ("RegOpenKeyExW", "CoCreateInstance", ...) or,
// for methods of objects built over the model, "Interface::Method" as that object reports it
// through ShouldFail().
//
// FailNth(name, n, error): the n-th call (1-based, counted from now) of that function fails with
// `error`; FailAll(name, error): every call fails until ClearFaults(). For functions that return
// BOOL or a handle, `error` is what GetLastError() reports afterwards; for HRESULT functions it
// is the HRESULT returned; for LSTATUS functions it is the result code.
WINMODEL_API void FailNth(const char* function, int n, int32_t error);
WINMODEL_API void FailAll(const char* function, int32_t error);
WINMODEL_API void ClearFaults();
// SleepConditionVariableSRW fails as its time-out does: with ERROR_TIMEOUT it returns FALSE at once,
// the lock held again. A fault with ERROR_SUCCESS instead returns TRUE at once, a wake-up that
// nobody sent (Windows allows them), so that a test can show a waiter that checks its condition
// again.
// RunInsideNth(name, n, action): the n-th call of that function (1-based, counted from now) runs
// `action` on its own thread when its work is done, just before it returns; ClearFaults() drops
// actions not yet run. For a test that must act in the window between two calls of the code
// under test (a write right after a read, say). Only RegQueryValueExW runs such actions.
WINMODEL_API void RunInsideNth(const char* function, int n, std::function<void()> action);
// GrowValueAtEveryEnum(key, name): the value `name` of the key that `key` is open to grows
// between any two reads, as if another thread lengthened it each time. From now on every
// RegEnumValueW that reaches it tells a size larger than the room it was given and than the size
// it told before, and so answers ERROR_MORE_DATA whenever it is given a buffer; its data never
// come out. For a test that code which asks again with the size it was told gives up in the end.
// False when `key` is not open or has no such value. One value grows at a time: a second call
// replaces the first. StopGrowingValue() ends it (so does Reset()) and says how many calls it
// answered with a grown size.
WINMODEL_API bool GrowValueAtEveryEnum(HKEY key, const wstring& name);
WINMODEL_API long StopGrowingValue();
// Counts calls per function name since the last Reset(), faulted ones included.
WINMODEL_API long CallCount(const char* function);
// Names of all functions called since the last Reset(), in order of first call.
WINMODEL_API std::vector<std::string> CalledFunctions();
// Called by every model function at its entry; returns true and sets `error` when the call must
// fail now. Exposed for objects built over the model.
WINMODEL_API bool ShouldFail(const char* function, int32_t* error);

// Called whenever the model meets a parameter or call it does not implement. The default prints
// the message to stderr; tests may replace it to turn these into failures.
WINMODEL_API void SetUnsupportedHandler(std::function<void(const std::string& message)> handler);
WINMODEL_API void Unsupported(const std::string& message);

// ---- Time ------------------------------------------------------------------------------------

// Makes the machine's clock run `rate` times faster than real time (1 to 1000): Sleep, the time-outs
// of WaitForSingleObject and WaitForMultipleObjects, and GetTickCount all follow it, so that code
// that pauses for fixed times (a 600 ms delay, a 300 ms poll) runs through them `rate` times sooner
// and still sees the times it asked for. For programs that need many runs of such code, such as a
// fuzzer; Reset() sets the rate back to 1. Call it on a fresh machine, before any thread waits:
// a wait or a tick count that spans a change of rate sees the clock jump.
WINMODEL_API void SetClockRate(unsigned rate);

// ---- Registry views --------------------------------------------------------------------------

// The machine kind. true: a 32-bit process on 64-bit Windows, as the product's host mostly is.
// HKLM\Software is redirected to HKLM\Software\WOW6432Node (and HKCR\CLSID to
// HKCR\WOW6432Node\CLSID) for the default view and for KEY_WOW64_32KEY, and KEY_WOW64_64KEY
// reaches the native keys; the file functions see C:\Windows\System32 redirected to SysWOW64
// (all but the few folders in it that Windows shares between the kinds of process) and reach the
// native System32 through C:\Windows\Sysnative; IsWow64Process answers TRUE.
// false (what Reset() leaves): a process on 32-bit Windows, with one registry view, the view
// flags ignored, and no redirection. Call it on a fresh machine, before anything is written.
WINMODEL_API void SetWow64Process(bool enabled);

// ---- Registry security -----------------------------------------------------------------------

// Gives the existing key `path` under the predefined key `root` (reached in `view`, a view flag
// or 0, as RegOpenKeyExW would reach it) a security that refuses `rights` to every caller, as a
// deny entry for everyone does on Windows: an open or a create of that key that asks for any of
// them fails with ERROR_ACCESS_DENIED, and one with MAXIMUM_ALLOWED gets the rest. Handles opened
// before keep their rights; the key's subkeys are not affected. Until Reset(). False, said as
// unsupported, when there is no such key.
WINMODEL_API bool DenyKeyAccess(HKEY root, const wstring& path, REGSAM view, REGSAM rights);

// ---- COM class table -------------------------------------------------------------------------

// Registers a class: `create` makes a new object and returns it with one reference, answering
// for the asked interface (E_NOINTERFACE, REGDB_E_CLASSNOTREG etc. as it sees fit).
using ClassFactoryFunction = std::function<HRESULT(REFIID iid, void** object)>;
WINMODEL_API void RegisterClass(REFCLSID clsid, DWORD class_context, ClassFactoryFunction create);
WINMODEL_API void UnregisterClass(REFCLSID clsid);

// ---- Operating-system version, folders, environment, files -----------------------------------

WINMODEL_API void SetOsVersion(DWORD major, DWORD minor, WORD service_pack_major,
                               WORD service_pack_minor, DWORD build = 0);
WINMODEL_API void SetCommonAppDataFolder(const wstring& path);  // default C:\ProgramData
WINMODEL_API void SetEnvironmentVariable(const wstring& name, const wstring& value);
WINMODEL_API void SetCurrentDirectory(const wstring& path);  // default C:\Windows\system32
// The folder of the process's program, where the loader looks first for a relative module name
// (and the version functions with it); default C:\Program Files\Host.
WINMODEL_API void SetApplicationFolder(const wstring& path);

// Files and folders of the model's file system. Paths are compared as Windows does (without
// regard to case, "/" and "\" alike, repeated separators folded); a relative path is resolved
// against the current directory.
WINMODEL_API void AddFolder(const wstring& path);
// A file, with a version resource whose fixed product version is `product_ms`.`product_ls` when
// has_version is true, or none.
WINMODEL_API void AddFile(const wstring& path);
WINMODEL_API void AddVersionedFile(const wstring& path, DWORD product_ms, DWORD product_ls,
                                   DWORD file_ms = 0, DWORD file_ls = 0);
WINMODEL_API void RemoveFile(const wstring& path);

}  // namespace model
