/*
 * Hosts that load the library when they run and free it while something of the library may still
 * be called, as plug-in hosts and the .NET and Python hosts do. Windows only: the model has one
 * module, which it never unloads. Each case runs in a process of its own, since a library that
 * had to be pinned stays loaded until the process ends.
 *
 *   unload_host pending_arrival        a service with device notifications sees an arrival, and
 *                                      the host releases it and frees the DLL while the arrival's
 *                                      provisioning is still in its delay: the provisioning keeps
 *                                      the library loaded, completes, and the DLL then goes.
 *   unload_host release_without_com    the host releases the service on a thread without COM and
 *                                      frees the DLL; a default change and an arrival follow. The
 *                                      client was unregistered all the same: nothing is left
 *                                      registered, the DLL is gone, and nobody is called.
 *   unload_host unregistration_fails   the same, but the platform refuses the unregistration: the
 *                                      client stays registered and silent, and the library stays
 *                                      loaded for it, so the platform's calls find its code.
 *   unload_host release_inside_callback
 *                                      the host releases the service from inside its
 *                                      default_device_changed and frees its last reference to the
 *                                      DLL there and then: the call returns through the library's
 *                                      code, which the rest of the release keeps loaded until it
 *                                      is done; then the context is released, the client is
 *                                      unregistered, the DLL goes, and nobody is called.
 *   unload_host load_free_cycles       the host loads the DLL, uses it (its version, the trace
 *                                      listener, a query helper, and a service with device
 *                                      notifications made and released on a thread with COM) and
 *                                      frees it, 200 times: the DLL is gone after each cycle, and
 *                                      the process holds no more handles than after the first.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "ostrel/ostrel_c.h"
#include "testing/c_machine/c_machine.h"
#include "testing/crash_exit.h"
#include "testing/thread_exit.h"
#include "tests/c_interface/check.h"

#define GUID_TEXT "{5C2E7A91-3F4B-4D68-A0B1-C2D3E4F5A6B7}"
#define OTHER_GUID_TEXT "{9B4D6F81-2A3C-4E5B-8D7F-0A1B2C3D4E5F}"
#define RENDER_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
#define PROPERTIES_KEY RENDER_KEY GUID_TEXT "\\Properties"
#define FX_PROPERTIES_KEY RENDER_KEY GUID_TEXT "\\FxProperties"
#define PRESET_VALUE "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2"
#define UNREGISTER "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback"

typedef ostrel_notify*(OSTREL_CALL* create_function)(const ostrel_callbacks*, const ostrel_char*, int, int);
typedef void(OSTREL_CALL* release_function)(ostrel_notify*);

static volatile LONG g_Added = 0;
static volatile LONG g_DefaultChanged = 0;

static void OSTREL_CALL device_added(void* context, const ostrel_char* device_id) {
  (void)context;
  (void)device_id;
  InterlockedIncrement(&g_Added);
}

static void OSTREL_CALL default_device_changed(void* context, const ostrel_char* device_id) {
  (void)context;
  (void)device_id;
  InterlockedIncrement(&g_DefaultChanged);
}

/* Polls `done` every 10 ms for at most five seconds. */
static int wait_until(int (*done)(c_machine*), c_machine* machine) {
  for (int waited = 0; waited < 5000; waited += 10) {
    if (done(machine)) return 1;
    Sleep(10);
  }
  return done(machine);
}

static char g_Preset[MAX_PATH];

static int provisioned(c_machine* machine) {
  char value[MAX_PATH];
  return c_machine_read_string(machine, PROPERTIES_KEY, PRESET_VALUE, value, sizeof value) &&
         strcmp(value, g_Preset) == 0;
}

static int library_gone(c_machine* machine) {
  (void)machine;
  return GetModuleHandleW(L"ostrel.dll") == NULL;
}

/* The library, loaded now, and the two functions the cases need. */
typedef struct {
  HMODULE module;
  create_function create;
  release_function release;
} library;

static int load(library* lib) {
  if (GetModuleHandleW(L"ostrel.dll") != NULL) return 0;
  lib->module = LoadLibraryW(L"ostrel.dll");
  if (lib->module == NULL) return 0;
  lib->create = (create_function)(void*)GetProcAddress(lib->module, "ostrel_notify_create");
  lib->release = (release_function)(void*)GetProcAddress(lib->module, "ostrel_notify_release");
  return lib->create != NULL && lib->release != NULL;
}

/* A service with device notifications and without the headset watcher, for GUID_TEXT. */
static ostrel_notify* create_service(const library* lib) {
  ostrel_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.device_added = device_added;
  callbacks.default_device_changed = default_device_changed;
  return lib->create(&callbacks, L"Software\\Zelvar Labs\\APO\\" GUID_TEXT, 1, 0);
}

static void pending_arrival(c_machine* machine) {
  /* A provisionable endpoint: its codec's subsystem id, the marker, and the APO as its stream
   * effect, so that the file name has no "_81" whatever the system. */
  REQUIRE(c_machine_load_reg(machine,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\" PROPERTIES_KEY "]\n"
                             "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&SUBSYS_17AA3801\"\n"
                             "\"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4\"=dword:00000000\n"
                             "[HKEY_LOCAL_MACHINE\\" FX_PROPERTIES_KEY "]\n"
                             "\"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5\"=\"{0d490185-0ef5-4e25-9994-ef95218a851c}\"\n"));
  char folder[MAX_PATH];
  REQUIRE(c_machine_common_app_data(machine, folder, sizeof folder));
  snprintf(g_Preset, sizeof g_Preset, "%s\\Zelvar Labs\\APO\\presets_17AA3801.xml", folder);
  REQUIRE(c_machine_add_file(machine, g_Preset));

  library lib;
  REQUIRE(load(&lib));
  ostrel_notify* service = create_service(&lib);
  REQUIRE(service != NULL);
  c_machine_add_render_endpoint(machine, GUID_TEXT, 1);
  REQUIRE(c_machine_wait_for_notifications(machine));
  CHECK_INT(1, g_Added);

  /* The host is done with the library before the arrival's delay is over. */
  lib.release(service);
  CHECK(!provisioned(machine));
  FreeLibrary(lib.module);
  CHECK(GetModuleHandleW(L"ostrel.dll") != NULL);

  CHECK(wait_until(provisioned, machine));
  char value[MAX_PATH] = "";
  c_machine_read_string(machine, PROPERTIES_KEY, PRESET_VALUE, value, sizeof value);
  CHECK_TEXT(g_Preset, value);
  CHECK(wait_until(library_gone, machine));
}

/* The host's release on a thread that never initialised COM. */
typedef struct {
  release_function release;
  ostrel_notify* service;
} release_job;

static DWORD WINAPI release_thread(LPVOID parameter) {
  release_job* job = (release_job*)parameter;
  job->release(job->service);
  return 0;
}

static void release_on_a_thread_without_com(const library* lib, ostrel_notify* service) {
  release_job job = {lib->release, service};
  HANDLE thread = CreateThread(NULL, 0, release_thread, &job, 0, NULL);
  REQUIRE(thread != NULL);
  CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
  CloseHandle(thread);
}

/* After the DLL was freed, the platform announces a default change and an arrival. */
static void the_platform_goes_on(c_machine* machine) {
  c_machine_set_default_render_endpoint(machine, -1, "{0.0.0.00000000}." GUID_TEXT);
  c_machine_add_render_endpoint(machine, OTHER_GUID_TEXT, 1);
  CHECK(c_machine_wait_for_notifications(machine));
}

static void release_without_com(c_machine* machine) {
  c_machine_add_render_endpoint(machine, GUID_TEXT, 0);
  library lib;
  REQUIRE(load(&lib));
  ostrel_notify* service = create_service(&lib);
  REQUIRE(service != NULL);
  CHECK_INT(1, c_machine_registered_clients(machine));

  release_on_a_thread_without_com(&lib, service);
  CHECK_INT(0, c_machine_registered_clients(machine));
  FreeLibrary(lib.module);
  CHECK(library_gone(machine));

  the_platform_goes_on(machine);
  CHECK_INT(0, g_DefaultChanged);
  CHECK_INT(0, g_Added);
}

/* What the callback that releases its own service needs: the library's release, the service,
 * the module to free, and what it has done (1 inside, 2 returned from both calls). */
static release_function g_Release;
static ostrel_notify* volatile g_Service;
static HMODULE g_Module;
static volatile LONG g_ReleasedInside = 0;
static volatile LONG g_ContextReleased = 0;

static void OSTREL_CALL release_on_default_change(void* context, const ostrel_char* device_id) {
  (void)context;
  (void)device_id;
  if (InterlockedCompareExchange(&g_ReleasedInside, 1, 0) != 0) {
    InterlockedIncrement(&g_DefaultChanged);
    return;
  }
  g_Release(g_Service);
  FreeLibrary(g_Module);
  InterlockedExchange(&g_ReleasedInside, 2);
}

static void OSTREL_CALL context_released(void* context) {
  (void)context;
  InterlockedIncrement(&g_ContextReleased);
}

static int released_inside(c_machine* machine) {
  (void)machine;
  return g_ReleasedInside == 2;
}

static void release_inside_callback(c_machine* machine) {
  ostrel_callbacks callbacks;
  library lib;
  c_machine_add_render_endpoint(machine, GUID_TEXT, 0);
  REQUIRE(load(&lib));
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.default_device_changed = release_on_default_change;
  callbacks.device_added = device_added;
  callbacks.release_context = context_released;
  g_Release = lib.release;
  g_Module = lib.module;
  g_Service = lib.create(&callbacks, L"Software\\Zelvar Labs\\APO\\" GUID_TEXT, 1, 0);
  REQUIRE(g_Service != NULL);
  CHECK_INT(1, c_machine_registered_clients(machine));

  c_machine_set_default_render_endpoint(machine, 0, "{0.0.0.00000000}." GUID_TEXT);
  if (!wait_until(released_inside, machine) && !wait_until(released_inside, machine)) {
    /* The platform's notification thread is stuck inside the library: nothing can end it. */
    fprintf(stderr, "the release inside the callback did not return: the run ends here\n");
    fflush(stderr);
    abort();
  }
  CHECK(c_machine_wait_for_notifications(machine));
  CHECK(wait_until(library_gone, machine));
  CHECK_INT(1, g_ContextReleased);
  CHECK_INT(0, c_machine_registered_clients(machine));

  the_platform_goes_on(machine);
  CHECK_INT(0, g_DefaultChanged);
  CHECK_INT(0, g_Added);
  CHECK_INT(1, g_ContextReleased);
}

static void unregistration_fails(c_machine* machine) {
  c_machine_add_render_endpoint(machine, GUID_TEXT, 0);
  library lib;
  REQUIRE(load(&lib));
  ostrel_notify* service = create_service(&lib);
  REQUIRE(service != NULL);
  REQUIRE(c_machine_fail_audio_method(machine, UNREGISTER, 0));

  release_on_a_thread_without_com(&lib, service);
  CHECK_INT(1, c_machine_registered_clients(machine));
  FreeLibrary(lib.module);
  CHECK(!library_gone(machine));

  /* Survived when this line is reached: the client's code was still there to be called. */
  the_platform_goes_on(machine);
  CHECK_INT(0, g_DefaultChanged);
  CHECK_INT(0, g_Added);
}

/* ---- Loading and freeing the library many times ---- */

typedef int(OSTREL_CALL* version_function)(void);
typedef void(OSTREL_CALL* set_listener_function)(ostrel_trace_listener, void*, ostrel_trace_release);
typedef ostrel_support*(OSTREL_CALL* support_create_function)(void);
typedef int(OSTREL_CALL* is_vendor_id_function)(ostrel_support*, const ostrel_char*, const ostrel_char*);
typedef void(OSTREL_CALL* support_release_function)(ostrel_support*);

static volatile LONG g_Traces = 0;
static volatile LONG g_Released = 0;

static void OSTREL_CALL count_trace(void* context, const ostrel_char* text) {
  (void)context;
  (void)text;
  InterlockedIncrement(&g_Traces);
}

static void OSTREL_CALL count_release(void* context) {
  (void)context;
  InterlockedIncrement(&g_Released);
}

/* The process's handles, found by asking for each handle value whether it is one: Wine 8's
 * GetProcessHandleCount answers 0 whatever the process holds, so it cannot tell. Handle values
 * are multiples of four and small while a process holds few. */
#define HANDLE_VALUES 65536
static unsigned char g_Held[HANDLE_VALUES];

static DWORD handles_held(unsigned char* held) {
  DWORD count = 0;
  ULONG_PTR i;
  for (i = 1; i < HANDLE_VALUES; ++i) {
    DWORD flags;
    const int is_handle = GetHandleInformation((HANDLE)(i * 4), &flags) != 0;
    if (held) held[i] = (unsigned char)is_handle;
    count += (DWORD)is_handle;
  }
  return count;
}

/* What the handles that are new since `held` are, by kind ("Event", "Thread", ...), as the
 * kernel names the kinds; a failure then says what leaked. */
typedef LONG(WINAPI* query_object_function)(HANDLE, int, PVOID, ULONG, PULONG);

static void print_new_handles(const unsigned char* held) {
  enum { kKinds = 16, kObjectTypeInformation = 2 };
  char names[kKinds][64];
  int counts[kKinds];
  int kinds = 0;
  int k;
  ULONG_PTR i;
  query_object_function query =
      (query_object_function)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  for (i = 1; i < HANDLE_VALUES; ++i) {
    DWORD flags;
    /* The kind's name is a counted UTF-16 string at the start of what the call fills. */
    union {
      struct {
        USHORT length;
        USHORT capacity;
        WCHAR* text;
      } name;
      unsigned char bytes[1024];
    } info;
    char name[64] = "?";
    if (held[i] || !GetHandleInformation((HANDLE)(i * 4), &flags)) continue;
    if (query && query((HANDLE)(i * 4), kObjectTypeInformation, &info, sizeof info, NULL) == 0) {
      int c;
      for (c = 0; c < info.name.length / 2 && c < 63; ++c) name[c] = (char)info.name.text[c];
      name[c] = 0;
    }
    for (k = 0; k < kinds && strcmp(names[k], name) != 0; ++k) {
    }
    if (k == kinds) {
      if (kinds == kKinds) continue;
      strcpy(names[kinds], name);
      counts[kinds++] = 0;
    }
    ++counts[k];
  }
  for (k = 0; k < kinds; ++k) printf("  new handles of kind %s: %d\n", names[k], counts[k]);
}

/* One cycle: load, use, free; 1 when every step worked and the DLL is gone afterwards. */
static int load_use_free(c_machine* machine) {
  library lib;
  ostrel_notify* service;
  ostrel_support* support;
  version_function version;
  set_listener_function set_listener;
  support_create_function support_create;
  is_vendor_id_function is_vendor_id;
  support_release_function support_release;
  LONG traces_before = g_Traces;
  int ok = 1;

  if (!load(&lib)) return 0;
  version = (version_function)(void*)GetProcAddress(lib.module, "ostrel_version");
  set_listener = (set_listener_function)(void*)GetProcAddress(lib.module, "ostrel_set_trace_listener_with_release");
  support_create = (support_create_function)(void*)GetProcAddress(lib.module, "ostrel_support_create");
  is_vendor_id = (is_vendor_id_function)(void*)GetProcAddress(lib.module, "ostrel_support_is_vendor_id");
  support_release = (support_release_function)(void*)GetProcAddress(lib.module, "ostrel_support_release");
  if (!version || !set_listener || !support_create || !is_vendor_id || !support_release) {
    FreeLibrary(lib.module);
    return 0;
  }
  ok = ok && version() == OSTREL_VERSION;
  set_listener(count_trace, NULL, count_release);
  support = support_create();
  ok = ok && support != NULL;
  if (support) {
    ok = ok && is_vendor_id(support, L"Software\\Zelvar Labs\\APO\\" GUID_TEXT, L"VEN_14F1") == 1;
    support_release(support);
  }
  /* The host's thread has COM from the machine fixture. */
  service = create_service(&lib);
  ok = ok && service != NULL;
  if (service) lib.release(service);
  ok = ok && c_machine_registered_clients(machine) == 0;
  set_listener(NULL, NULL, NULL);
  ok = ok && g_Traces > traces_before;
  FreeLibrary(lib.module);
  return ok && library_gone(machine);
}

static void load_free_cycles(c_machine* machine) {
  enum { kCycles = 200 };
  DWORD before;
  DWORD after;
  DWORD counted_before = 0;
  DWORD counted_after = 0;
  int cycle;

  REQUIRE(c_machine_load_reg(machine,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\" PROPERTIES_KEY "]\n"
                             "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&SUBSYS_17AA3801\"\n"));
  c_machine_add_render_endpoint(machine, GUID_TEXT, 0);
  /* The first cycle brings in what the process keeps once it has been used: COM's and the
   * fakes' own state, which later cycles reuse. */
  REQUIRE(load_use_free(machine));
  before = handles_held(g_Held);
  GetProcessHandleCount(GetCurrentProcess(), &counted_before);
  for (cycle = 0; cycle < kCycles; ++cycle) {
    if (!load_use_free(machine)) {
      fprintf(stderr, "cycle %d: a step failed, or the library stayed loaded\n", cycle + 1);
      ++check_failures;
      break;
    }
  }
  after = handles_held(NULL);
  GetProcessHandleCount(GetCurrentProcess(), &counted_after);
  printf("%d cycles: handles held %lu -> %lu (%+ld); GetProcessHandleCount %lu -> %lu\n", cycle,
         (unsigned long)before, (unsigned long)after, (long)after - (long)before,
         (unsigned long)counted_before, (unsigned long)counted_after);
  print_new_handles(g_Held);
  CHECK_INT((long)before, (long)after);
  CHECK_INT(kCycles + 1, g_Released);
}

static const struct {
  const char* name;
  void (*run)(c_machine* machine);
} kCases[] = {
    {"pending_arrival", pending_arrival},
    {"release_without_com", release_without_com},
    {"unregistration_fails", unregistration_fails},
    {"release_inside_callback", release_inside_callback},
    {"load_free_cycles", load_free_cycles},
};

int main(int argc, char** argv) {
  ostrel_exit_on_crash();
  if (argc != 2) {
    fprintf(stderr, "usage: unload_host <case>\n");
    return 2;
  }
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) != 0) continue;
    c_machine* machine = c_machine_create();
    if (!machine) {
      fprintf(stderr, "no machine\n");
      return 1;
    }
    kCases[i].run(machine);
    if (!c_machine_release(machine)) ++check_failures;
    /* A freed library's threads still end by themselves (it holds itself loaded until then);
     * the program ends after them, as a host ends what it started. */
    if (ostrel_await_programs_threads(30000) != 0) ++check_failures;
    if (check_failures) fprintf(stderr, "%s: %d check(s) failed\n", kCases[i].name, check_failures);
    return check_failures ? 1 : 0;
  }
  fprintf(stderr, "no case named %s\n", argv[1]);
  return 2;
}
