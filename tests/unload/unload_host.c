/*
 * A host that loads the library when it runs and lets it go at once: it makes a service with
 * device notifications, an endpoint arrives, and the host releases the service and frees the DLL
 * while the arrival's preset-registration thread is still in its delay. That thread keeps the
 * library loaded, so the process neither crashes nor loses the provisioning, and the DLL goes as
 * soon as the thread is done. Windows only: the model has one module, which it never unloads.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "ostrel/ostrel_c.h"
#include "testing/c_machine/c_machine.h"
#include "testing/crash_exit.h"
#include "tests/c_interface/check.h"

#define GUID_TEXT "{5C2E7A91-3F4B-4D68-A0B1-C2D3E4F5A6B7}"
#define PROPERTIES_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" GUID_TEXT "\\Properties"
#define FX_PROPERTIES_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" GUID_TEXT "\\FxProperties"
#define PRESET_VALUE "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2"

typedef ostrel_notify*(OSTREL_CALL* create_function)(const ostrel_callbacks*, const ostrel_char*, int, int);
typedef void(OSTREL_CALL* release_function)(ostrel_notify*);

static volatile LONG g_Added = 0;

static void OSTREL_CALL device_added(void* context, const ostrel_char* device_id) {
  (void)context;
  (void)device_id;
  InterlockedIncrement(&g_Added);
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

static void run(c_machine* machine) {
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

  REQUIRE(GetModuleHandleW(L"ostrel.dll") == NULL);
  HMODULE library = LoadLibraryW(L"ostrel.dll");
  REQUIRE(library != NULL);
  create_function create = (create_function)(void*)GetProcAddress(library, "ostrel_notify_create");
  release_function release = (release_function)(void*)GetProcAddress(library, "ostrel_notify_release");
  REQUIRE(create != NULL && release != NULL);

  ostrel_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.device_added = device_added;
  ostrel_notify* service = create(&callbacks, L"Software\\Zelvar Labs\\APO\\" GUID_TEXT, 1, 0);
  REQUIRE(service != NULL);
  c_machine_add_render_endpoint(machine, GUID_TEXT, 1);
  REQUIRE(c_machine_wait_for_notifications(machine));
  CHECK_INT(1, g_Added);

  /* The host is done with the library before the arrival's delay is over. */
  release(service);
  CHECK(!provisioned(machine));
  FreeLibrary(library);
  CHECK(GetModuleHandleW(L"ostrel.dll") != NULL);

  CHECK(wait_until(provisioned, machine));
  char value[MAX_PATH] = "";
  c_machine_read_string(machine, PROPERTIES_KEY, PRESET_VALUE, value, sizeof value);
  CHECK_TEXT(g_Preset, value);
  CHECK(wait_until(library_gone, machine));
}

int main(void) {
  ostrel_exit_on_crash();
  c_machine* machine = c_machine_create();
  if (!machine) {
    fprintf(stderr, "no machine\n");
    return 1;
  }
  run(machine);
  if (!c_machine_release(machine)) ++check_failures;
  if (check_failures) fprintf(stderr, "%d check(s) failed\n", check_failures);
  return check_failures ? 1 : 0;
}
