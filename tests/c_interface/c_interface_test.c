/*
 * The C interface (ostrel/ostrel_c.h) driven from a program written in C, as a C host uses it:
 * every operation, the neutral answers to null handles and null texts, texts returned through the
 * host's buffer, the callbacks with their context and threads, the callbacks struct's size, the
 * trace listener, and the shutdown's promise that no callback runs once it has returned.
 *
 * The same source runs on the model and, built for Windows, under Wine against ostrel.dll, once
 * built with the DLL's C runtime (msvcrt) and once with another (the UCRT). Each case gets a fresh
 * machine from the C fixture (testing/c_machine/), which must end clean.
 *
 *   c_interface_test [case]    all cases, or the one named
 */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel/ostrel_c.h"
#include "testing/c_machine/c_machine.h"
#include "testing/crash_exit.h"
#include "testing/thread_exit.h"
#include "tests/c_interface/check.h"

/* ---- What a host has of its platform: a lock, its thread, a pause ---------------------------- */

#if defined(_WIN32)
#  include <windows.h>
typedef CRITICAL_SECTION host_lock;
typedef DWORD host_thread;
static void lock_init(host_lock* lock) { InitializeCriticalSection(lock); }
static void lock_free(host_lock* lock) { DeleteCriticalSection(lock); }
static void lock_take(host_lock* lock) { EnterCriticalSection(lock); }
static void lock_give(host_lock* lock) { LeaveCriticalSection(lock); }
static host_thread this_thread(void) { return GetCurrentThreadId(); }
static int same_thread(host_thread a, host_thread b) { return a == b; }
static void pause_ms(int ms) { Sleep((DWORD)ms); }
static long now_ms(void) { return (long)GetTickCount(); }
#else
#  include <pthread.h>
#  include <time.h>
typedef pthread_mutex_t host_lock;
typedef pthread_t host_thread;
static void lock_init(host_lock* lock) { pthread_mutex_init(lock, NULL); }
static void lock_free(host_lock* lock) { pthread_mutex_destroy(lock); }
static void lock_take(host_lock* lock) { pthread_mutex_lock(lock); }
static void lock_give(host_lock* lock) { pthread_mutex_unlock(lock); }
static host_thread this_thread(void) { return pthread_self(); }
static int same_thread(host_thread a, host_thread b) { return pthread_equal(a, b); }
static void pause_ms(int ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}
static long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}
#endif

/* Every wait is bounded, so that a hang fails instead of stalling the run. */
#define PATIENCE_MS 5000
#define STEP_MS 10

/* ---- Texts ----------------------------------------------------------------------------------- */

#define TEXT_CHARS 512

/* ASCII as the library's text, for the length of the full expression it is used in:
 * W("VEN_14F1").text. */
typedef struct {
  ostrel_char text[TEXT_CHARS];
} wide;

static wide W(const char* ascii) {
  wide converted;
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < TEXT_CHARS; ++i) converted.text[i] = (ostrel_char)(unsigned char)ascii[i];
  converted.text[i] = 0;
  return converted;
}

/* The library's text as ASCII, anything else as '?'. */
static void narrow(char* out, size_t size, const ostrel_char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < size; ++i) out[i] = text[i] > 0 && text[i] < 128 ? (char)text[i] : '?';
  out[i] = 0;
}

/* ---- Names and a machine's pieces ------------------------------------------------------------ */

#define DEVICE_PREFIX "{0.0.0.00000000}."
#define RENDER_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
#define APO_ROOT "Software\\Zelvar Labs\\APO\\"
#define SPEAKER_VALUE "{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"
#define HEADPHONE_MODE "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4"
#define INTERNAL_MODE "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6"
#define FORM_FACTOR_PROPERTY "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0"
#define HARDWARE_ID_PROPERTY "{b3f8fa53-0004-438e-9003-51a46e139bfc},2"
#define PRESET_PATH_VALUE "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2"
#define MARKER_VALUE "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4"

typedef struct {
  char guid[64];
  char device_id[96];
  char apo_path[128];  /* its APO settings path when its properties name none */
} endpoint;

static endpoint make_endpoint(const char* guid) {
  endpoint made;
  snprintf(made.guid, sizeof made.guid, "%s", guid);
  snprintf(made.device_id, sizeof made.device_id, DEVICE_PREFIX "%s", guid);
  snprintf(made.apo_path, sizeof made.apo_path, APO_ROOT "%s", guid);
  return made;
}

/* Applies registry text written after the .reg header, printf-style. */
static int load_reg(c_machine* machine, const char* format, ...) {
  char text[4096];
  int length = snprintf(text, sizeof text, "Windows Registry Editor Version 5.00\n\n");
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text + length, sizeof text - (size_t)length, format, arguments);
  va_end(arguments);
  return c_machine_load_reg(machine, text);
}

/* A "VEN_14F1" codec's hardware id in one of the endpoint's device properties. */
static int give_codec(c_machine* machine, const endpoint* e) {
  return load_reg(machine, "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\Properties]\n"
                  "\"" HARDWARE_ID_PROPERTY "\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211\"\n",
                  e->guid);
}

static int set_speaker_value(c_machine* machine, const endpoint* e, unsigned value) {
  return load_reg(machine, "[HKEY_LOCAL_MACHINE\\%s]\n\"" SPEAKER_VALUE "\"=dword:%08x\n", e->apo_path,
                  value);
}

/* ---- What the host is told ------------------------------------------------------------------- */

#define MAX_RECORDED 16

typedef struct {
  char what; /* 'D' default device changed, 'S' speaker type changed, 'A' device added */
  char text[TEXT_CHARS];
  int form_factor;
  host_thread thread;
} call;

#define RECORDER_MARK 0x6F737472u

typedef struct {
  unsigned mark; /* tells a callback that its context is this recorder */
  host_lock lock;
  int hold_ms;  /* how long each call stays in the host */
  int entered;  /* calls that came, also beyond MAX_RECORDED */
  int returned; /* calls that have returned */
  call calls[MAX_RECORDED];
} recorder;

static void recorder_init(recorder* r, int hold_ms) {
  memset(r, 0, sizeof *r);
  r->mark = RECORDER_MARK;
  r->hold_ms = hold_ms;
  lock_init(&r->lock);
}

static void recorder_free(recorder* r) { lock_free(&r->lock); }

static void record(void* context, char what, const ostrel_char* text, int form_factor) {
  recorder* r = (recorder*)context;
  if (r == NULL || r->mark != RECORDER_MARK) {
    fprintf(stderr, "a callback came with a context that is not the host's\n");
    abort();
  }
  lock_take(&r->lock);
  if (r->entered < MAX_RECORDED) {
    call* c = &r->calls[r->entered];
    c->what = what;
    narrow(c->text, sizeof c->text, text);
    c->form_factor = form_factor;
    c->thread = this_thread();
  }
  ++r->entered;
  lock_give(&r->lock);
  if (r->hold_ms > 0) pause_ms(r->hold_ms);
  lock_take(&r->lock);
  ++r->returned;
  lock_give(&r->lock);
}

static void OSTREL_CALL on_default_device_changed(void* context, const ostrel_char* device_id) {
  record(context, 'D', device_id, -1);
}
static void OSTREL_CALL on_speaker_type_changed(void* context, const ostrel_char* reg_path,
                                                ostrel_form_factor form_factor) {
  record(context, 'S', reg_path, form_factor);
}
static void OSTREL_CALL on_device_added(void* context, const ostrel_char* device_id) {
  record(context, 'A', device_id, -1);
}

static ostrel_callbacks callbacks_for(recorder* r) {
  ostrel_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  callbacks.context = r;
  callbacks.default_device_changed = on_default_device_changed;
  callbacks.speaker_type_changed_in_registry = on_speaker_type_changed;
  callbacks.device_added = on_device_added;
  return callbacks;
}

static int entered(recorder* r) {
  int count;
  lock_take(&r->lock);
  count = r->entered;
  lock_give(&r->lock);
  return count;
}

static int returned(recorder* r) {
  int count;
  lock_take(&r->lock);
  count = r->returned;
  lock_give(&r->lock);
  return count;
}

/* Waits until `count` calls have come; 0 when they do not come in time. */
static int wait_for_calls(recorder* r, int count) {
  int waited = 0;
  for (; entered(r) < count; waited += STEP_MS) {
    if (waited >= PATIENCE_MS) return 0;
    pause_ms(STEP_MS);
  }
  return 1;
}

/* ---- The trace texts ------------------------------------------------------------------------- */

#define MAX_TRACES 128

typedef struct {
  unsigned mark;
  host_lock lock;
  int count; /* texts received, also beyond MAX_TRACES */
  char texts[MAX_TRACES][TEXT_CHARS];
  host_thread threads[MAX_TRACES];
} trace_log;

static void trace_init(trace_log* log) {
  memset(log, 0, sizeof *log);
  log->mark = RECORDER_MARK;
  lock_init(&log->lock);
}

static void trace_free(trace_log* log) { lock_free(&log->lock); }

static void OSTREL_CALL on_trace(void* context, const ostrel_char* text) {
  trace_log* log = (trace_log*)context;
  if (log == NULL || log->mark != RECORDER_MARK) {
    fprintf(stderr, "the trace listener came with a context that is not the host's\n");
    abort();
  }
  lock_take(&log->lock);
  if (log->count < MAX_TRACES) {
    narrow(log->texts[log->count], TEXT_CHARS, text);
    log->threads[log->count] = this_thread();
  }
  ++log->count;
  lock_give(&log->lock);
}

/* The index of the first trace text equal to `text`, or -1. */
static int trace_find(trace_log* log, const char* text) {
  int found = -1;
  int i;
  lock_take(&log->lock);
  for (i = 0; i < log->count && i < MAX_TRACES && found < 0; ++i)
    if (strcmp(log->texts[i], text) == 0) found = i;
  lock_give(&log->lock);
  return found;
}

static int trace_wait(trace_log* log, const char* text) {
  int waited = 0;
  for (; trace_find(log, text) < 0; waited += STEP_MS) {
    if (waited >= PATIENCE_MS) {
      fprintf(stderr, "no trace text \"%s\" came\n", text);
      return 0;
    }
    pause_ms(STEP_MS);
  }
  return 1;
}

static int trace_count(trace_log* log) {
  int count;
  lock_take(&log->lock);
  count = log->count;
  lock_give(&log->lock);
  return count;
}

/* ---- Returned texts -------------------------------------------------------------------------- */

#define SENTINEL ((ostrel_char)'#')

static void fill(ostrel_char* buffer, size_t chars) {
  size_t i;
  for (i = 0; i < chars; ++i) buffer[i] = SENTINEL;
}

/* The endpoint GUID for `apo_path` as ASCII, through a buffer that is large enough. */
static const char* guid_of(ostrel_support* support, const ostrel_char* apo_path, char* out, size_t size) {
  ostrel_char buffer[TEXT_CHARS];
  size_t chars = TEXT_CHARS;
  out[0] = 0;
  if (ostrel_support_get_endpoint_guid_from_apo_endpoint(support, apo_path, buffer, &chars) == OSTREL_OK)
    narrow(out, size, buffer);
  return out;
}

static const char* path_of(const ostrel_notify* notify, char* out, size_t size) {
  ostrel_char buffer[TEXT_CHARS];
  size_t chars = TEXT_CHARS;
  out[0] = 0;
  if (ostrel_notify_registry_path(notify, buffer, &chars) == OSTREL_OK) narrow(out, size, buffer);
  return out;
}

/* ---- The cases ------------------------------------------------------------------------------- */

/* Null handles and null texts get each operation's neutral answer. The machine is made so that
 * the same operations with real texts answer otherwise, so a neutral answer is not an accident. */
static void null_handles_and_texts_get_neutral_answers(c_machine* machine) {
  const endpoint e = make_endpoint("{C1A1A1A1-0000-4000-8000-000000000001}");
  ostrel_support* support;
  ostrel_notify* notify;
  ostrel_char buffer[TEXT_CHARS];
  size_t chars;
  char text[TEXT_CHARS];
  ostrel_callbacks callbacks;

  c_machine_add_render_endpoint(machine, e.guid, 0);
  REQUIRE(c_machine_set_default_render_endpoint(machine, -1, e.device_id));
  REQUIRE(give_codec(machine, &e));
  REQUIRE(load_reg(machine,
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\Properties]\n\"" FORM_FACTOR_PROPERTY "\"=dword:00000003\n"
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n\"" INTERNAL_MODE "\"=dword:00000001\n",
                   e.guid, e.guid));

  support = ostrel_support_create();
  notify = ostrel_notify_create(NULL, W(e.apo_path).text, 0, 0);
  REQUIRE(support != NULL);
  REQUIRE(notify != NULL);

  /* The answers to real texts. */
  CHECK_INT(1, ostrel_support_is_vendor_id(support, W(e.apo_path).text, W("VEN_14F1").text));
  CHECK_TEXT(e.guid, guid_of(support, W(e.apo_path).text, text, sizeof text));
  CHECK_INT(OSTREL_FF_HEADPHONES, ostrel_support_get_endpoint_form_factor(support, W(e.device_id).text));
  CHECK_INT(1, ostrel_notify_is_default_endpoint(notify, W(e.guid).text));
  CHECK_INT(OSTREL_FF_INTERNAL_SPEAKERS, ostrel_notify_get_endpoint_form_factor(notify, W(e.apo_path).text));
  CHECK_INT(OSTREL_FF_INTERNAL_SPEAKERS, ostrel_notify_get_default_endpoint_form_factor(notify));

  /* Null texts. */
  CHECK_INT(0, ostrel_support_is_vendor_id(support, NULL, W("VEN_14F1").text));
  CHECK_INT(0, ostrel_support_is_vendor_id(support, W(e.apo_path).text, NULL));
  fill(buffer, TEXT_CHARS);
  chars = TEXT_CHARS;
  CHECK_INT(OSTREL_OK, ostrel_support_get_endpoint_guid_from_apo_endpoint(support, NULL, buffer, &chars));
  CHECK_INT(1, chars);
  CHECK(buffer[0] == 0);
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_support_get_endpoint_form_factor(support, NULL));
  CHECK_INT(0, ostrel_notify_is_default_endpoint(notify, NULL));
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_notify_get_endpoint_form_factor(notify, NULL));
  CHECK(ostrel_notify_create(NULL, NULL, 1, 1) == NULL);

  /* Null handles. */
  CHECK_INT(0, ostrel_support_is_vendor_id(NULL, W(e.apo_path).text, W("VEN_14F1").text));
  fill(buffer, TEXT_CHARS);
  chars = TEXT_CHARS;
  CHECK_INT(OSTREL_OK, ostrel_support_get_endpoint_guid_from_apo_endpoint(NULL, W(e.apo_path).text, buffer, &chars));
  CHECK_INT(1, chars);
  CHECK(buffer[0] == 0);
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_support_get_endpoint_form_factor(NULL, W(e.device_id).text));
  ostrel_support_dispose(NULL);
  ostrel_support_release(NULL);
  fill(buffer, TEXT_CHARS);
  chars = TEXT_CHARS;
  CHECK_INT(OSTREL_OK, ostrel_notify_registry_path(NULL, buffer, &chars));
  CHECK_INT(1, chars);
  CHECK(buffer[0] == 0);
  CHECK_INT(0, ostrel_notify_is_default_endpoint(NULL, W(e.guid).text));
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_notify_get_endpoint_form_factor(NULL, W(e.apo_path).text));
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_notify_get_default_endpoint_form_factor(NULL));
  ostrel_notify_setup_config_files(NULL);
  ostrel_notify_shutdown_notifications(NULL);
  ostrel_notify_dispose(NULL);
  ostrel_notify_release(NULL);

  /* A callbacks struct whose size does not reach its last member of the first version. */
  memset(&callbacks, 0, sizeof callbacks);
  CHECK(ostrel_notify_create(&callbacks, W(e.apo_path).text, 0, 0) == NULL);
  callbacks.size = offsetof(ostrel_callbacks, device_added);
  CHECK(ostrel_notify_create(&callbacks, W(e.apo_path).text, 0, 0) == NULL);

  /* A buffer that cannot be described: nothing written, the size left as it was. */
  CHECK_INT(OSTREL_INVALID_ARGUMENT,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, buffer, NULL));
  chars = 5;
  CHECK_INT(OSTREL_INVALID_ARGUMENT,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, NULL, &chars));
  CHECK_INT(5, chars);
  CHECK_INT(OSTREL_INVALID_ARGUMENT, ostrel_notify_registry_path(notify, NULL, &chars));
  CHECK_INT(OSTREL_INVALID_ARGUMENT, ostrel_notify_registry_path(NULL, buffer, NULL));

  ostrel_notify_release(notify);
  ostrel_support_release(support);
}

/* The query helper answers from the registry: vendor ids, the endpoint of an APO settings path,
 * every form factor; after its dispose the vendor test says no and the form factor still
 * answers. */
static void support_answers_every_query(c_machine* machine) {
  const endpoint headphones = make_endpoint("{C2A2A2A2-0000-4000-8000-000000000001}");
  const endpoint internal = make_endpoint("{C2B2B2B2-0000-4000-8000-000000000002}");
  const endpoint external = make_endpoint("{C2C2C2C2-0000-4000-8000-000000000003}");
  static const struct {
    const char* device_id;
    ostrel_form_factor expected;
  } kFormFactors[] = {
      {DEVICE_PREFIX "{C2A2A2A2-0000-4000-8000-000000000001}", OSTREL_FF_HEADPHONES},
      {DEVICE_PREFIX "{C2B2B2B2-0000-4000-8000-000000000002}", OSTREL_FF_INTERNAL_SPEAKERS},
      {DEVICE_PREFIX "{C2C2C2C2-0000-4000-8000-000000000003}", OSTREL_FF_EXTERNAL_SPEAKERS},
      {DEVICE_PREFIX "{C2D2D2D2-0000-4000-8000-000000000004}", OSTREL_FF_NUM_FORM_FACTORS},
  };
  ostrel_support* support;
  char text[TEXT_CHARS];
  size_t i;

  c_machine_add_render_endpoint(machine, headphones.guid, 0);
  c_machine_add_render_endpoint(machine, internal.guid, 0);
  c_machine_add_render_endpoint(machine, external.guid, 0);
  REQUIRE(give_codec(machine, &headphones));
  REQUIRE(load_reg(machine,
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\Properties]\n\"" FORM_FACTOR_PROPERTY "\"=dword:00000003\n"
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n\"" INTERNAL_MODE "\"=dword:00000001\n"
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n\"" INTERNAL_MODE "\"=dword:00000000\n",
                   headphones.guid, internal.guid, external.guid));

  support = ostrel_support_create();
  REQUIRE(support != NULL);
  CHECK_INT(1, ostrel_support_is_vendor_id(support, W(headphones.apo_path).text, W("VEN_14F1").text));
  CHECK_INT(0, ostrel_support_is_vendor_id(support, W(headphones.apo_path).text, W("VEN_111D").text));
  /* Letter case does not matter in the path. */
  CHECK_TEXT(headphones.guid,
             guid_of(support, W("SOFTWARE\\ZELVAR LABS\\APO\\{c2a2a2a2-0000-4000-8000-000000000001}").text,
                     text, sizeof text));
  CHECK_TEXT("", guid_of(support, W(APO_ROOT "{C2D2D2D2-0000-4000-8000-000000000004}").text, text, sizeof text));
  for (i = 0; i < sizeof kFormFactors / sizeof kFormFactors[0]; ++i)
    if (!CHECK_INT(kFormFactors[i].expected,
                   ostrel_support_get_endpoint_form_factor(support, W(kFormFactors[i].device_id).text)))
      fprintf(stderr, "  for %s\n", kFormFactors[i].device_id);

  ostrel_support_dispose(support);
  CHECK_INT(0, ostrel_support_is_vendor_id(support, W(headphones.apo_path).text, W("VEN_14F1").text));
  CHECK_INT(OSTREL_FF_HEADPHONES, ostrel_support_get_endpoint_form_factor(support, W(headphones.device_id).text));
  ostrel_support_dispose(support);
  ostrel_support_release(support);
}

/* Returned texts go into the host's buffer: the size asked for, a buffer one short (an empty
 * text and nothing else written), an exact one and a larger one (nothing written past the
 * zero), and a long path. */
static void texts_come_back_through_the_hosts_buffer(c_machine* machine) {
  const endpoint e = make_endpoint("{C3A3A3A3-0000-4000-8000-000000000001}");
  ostrel_support* support;
  ostrel_notify* notify;
  ostrel_char buffer[TEXT_CHARS];
  size_t chars;
  char text[TEXT_CHARS];
  char long_path[TEXT_CHARS - 100];
  size_t length;

  c_machine_add_render_endpoint(machine, e.guid, 0);
  support = ostrel_support_create();
  REQUIRE(support != NULL);

  chars = 0;
  CHECK_INT(OSTREL_BUFFER_TOO_SMALL,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, NULL, &chars));
  CHECK_INT(OSTREL_GUID_CHARS, chars);

  fill(buffer, TEXT_CHARS);
  chars = OSTREL_GUID_CHARS - 1;
  CHECK_INT(OSTREL_BUFFER_TOO_SMALL,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, buffer, &chars));
  CHECK_INT(OSTREL_GUID_CHARS, chars);
  CHECK(buffer[0] == 0);
  CHECK(buffer[1] == SENTINEL && buffer[OSTREL_GUID_CHARS - 2] == SENTINEL);

  fill(buffer, TEXT_CHARS);
  chars = OSTREL_GUID_CHARS;
  CHECK_INT(OSTREL_OK,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, buffer, &chars));
  CHECK_INT(OSTREL_GUID_CHARS, chars);
  narrow(text, sizeof text, buffer);
  CHECK_TEXT(e.guid, text);

  fill(buffer, TEXT_CHARS);
  chars = TEXT_CHARS;
  CHECK_INT(OSTREL_OK,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(support, W(e.apo_path).text, buffer, &chars));
  CHECK_INT(OSTREL_GUID_CHARS, chars);
  CHECK(buffer[OSTREL_GUID_CHARS - 1] == 0 && buffer[OSTREL_GUID_CHARS] == SENTINEL);

  /* No endpoint: the empty text, which needs its zero only. */
  chars = 0;
  CHECK_INT(OSTREL_BUFFER_TOO_SMALL,
            ostrel_support_get_endpoint_guid_from_apo_endpoint(
                support, W(APO_ROOT "{C3F3F3F3-0000-4000-8000-000000000002}").text, NULL, &chars));
  CHECK_INT(1, chars);
  ostrel_support_release(support);

  /* The service's path, of 400 characters. */
  length = (size_t)snprintf(long_path, sizeof long_path, APO_ROOT "%s\\", e.guid);
  for (; length < 400; ++length) long_path[length] = (char)('a' + length % 26);
  long_path[length] = 0;
  notify = ostrel_notify_create(NULL, W(long_path).text, 0, 0);
  REQUIRE(notify != NULL);
  chars = 0;
  CHECK_INT(OSTREL_BUFFER_TOO_SMALL, ostrel_notify_registry_path(notify, NULL, &chars));
  CHECK_INT(401, chars);
  fill(buffer, TEXT_CHARS);
  chars = 401;
  CHECK_INT(OSTREL_OK, ostrel_notify_registry_path(notify, buffer, &chars));
  narrow(text, sizeof text, buffer);
  CHECK_TEXT(long_path, text);
  CHECK(buffer[401] == SENTINEL);
  ostrel_notify_release(notify);
}

/* The host is told of default-device changes, arrivals and speaker-type changes on threads other
 * than its own, with its context and the texts; after the shutdown it is told nothing, and the
 * queries still answer. */
static void service_tells_the_host_and_stops_at_the_shutdown(c_machine* machine) {
  const endpoint own = make_endpoint("{C4A4A4A4-0000-4000-8000-000000000001}");
  const endpoint arriving = make_endpoint("{C4B4B4B4-0000-4000-8000-000000000002}");
  const host_thread host = this_thread();
  recorder r;
  trace_log log;
  ostrel_callbacks callbacks;
  ostrel_notify* notify;
  char expected[TEXT_CHARS];
  int told;

  c_machine_add_render_endpoint(machine, own.guid, 0);
  REQUIRE(set_speaker_value(machine, &own, 3));
  recorder_init(&r, 0);
  trace_init(&log);
  callbacks = callbacks_for(&r);
  ostrel_set_trace_listener(on_trace, &log);

  notify = ostrel_notify_create(&callbacks, W(own.apo_path).text, 1, 0);
  if (!CHECK(notify != NULL)) goto end;
  /* The speaker-type watcher has read the value and waits for changes. */
  if (!CHECK(trace_wait(&log, "Read speaker type: 3"))) goto end;

  if (!CHECK(c_machine_set_default_render_endpoint(machine, 0, own.device_id))) goto end;
  if (!CHECK(wait_for_calls(&r, 1))) goto end;
  CHECK(r.calls[0].what == 'D');
  CHECK_TEXT(own.device_id, r.calls[0].text);
  CHECK(!same_thread(host, r.calls[0].thread));

  c_machine_add_render_endpoint(machine, arriving.guid, 1);
  if (!CHECK(wait_for_calls(&r, 2))) goto end;
  CHECK(r.calls[1].what == 'A');
  CHECK_TEXT(arriving.device_id, r.calls[1].text);
  CHECK(!same_thread(host, r.calls[1].thread));
  /* The arrival's provisioning runs on a thread of its own 600 ms later; let it be done. */
  snprintf(expected, sizeof expected, "InitRegistry for device %s", arriving.device_id);
  CHECK(trace_wait(&log, expected));

  if (!CHECK(set_speaker_value(machine, &own, 2))) goto end;
  if (!CHECK(wait_for_calls(&r, 3))) goto end;
  CHECK(r.calls[2].what == 'S');
  CHECK_TEXT(own.apo_path, r.calls[2].text);
  CHECK_INT(OSTREL_FF_HEADPHONES, r.calls[2].form_factor);
  CHECK(!same_thread(host, r.calls[2].thread));

  ostrel_notify_shutdown_notifications(notify);
  told = entered(&r);
  CHECK(c_machine_set_default_render_endpoint(machine, 0, arriving.device_id));
  CHECK(c_machine_wait_for_notifications(machine));
  CHECK(set_speaker_value(machine, &own, 1));
  pause_ms(300);
  CHECK_INT(told, entered(&r));
  CHECK_INT(1, ostrel_notify_is_default_endpoint(notify, W(arriving.guid).text));
  ostrel_notify_shutdown_notifications(notify);

end:
  ostrel_notify_release(notify);
  ostrel_set_trace_listener(NULL, NULL);
  trace_free(&log);
  recorder_free(&r);
}

/* A host built against a later header hands a larger struct: the members this library knows are
 * called, the rest is not read; a null member is not called. */
static void callbacks_of_a_larger_struct_and_null_members(c_machine* machine) {
  struct later_callbacks {
    ostrel_callbacks known;
    void(OSTREL_CALL* later_member)(void* context);
  } callbacks;
  const endpoint own = make_endpoint("{C5A5A5A5-0000-4000-8000-000000000001}");
  const endpoint arriving = make_endpoint("{C5B5B5B5-0000-4000-8000-000000000002}");
  recorder r;
  trace_log log;
  ostrel_notify* notify;
  char expected[TEXT_CHARS];

  c_machine_add_render_endpoint(machine, own.guid, 0);
  recorder_init(&r, 0);
  trace_init(&log);
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.known.size = sizeof callbacks;
  callbacks.known.context = &r;
  callbacks.known.default_device_changed = on_default_device_changed;
  /* Called, it would jump to nowhere. */
  callbacks.later_member = (void(OSTREL_CALL*)(void*))(size_t)1;
  ostrel_set_trace_listener(on_trace, &log);

  notify = ostrel_notify_create(&callbacks.known, W(own.apo_path).text, 1, 0);
  if (!CHECK(notify != NULL)) goto end;
  c_machine_add_render_endpoint(machine, arriving.guid, 1);
  CHECK(c_machine_set_default_render_endpoint(machine, 0, arriving.device_id));
  CHECK(c_machine_wait_for_notifications(machine));
  if (!CHECK(wait_for_calls(&r, 1))) goto end;
  CHECK(r.calls[0].what == 'D');
  CHECK_TEXT(arriving.device_id, r.calls[0].text);
  snprintf(expected, sizeof expected, "InitRegistry for device %s", arriving.device_id);
  CHECK(trace_wait(&log, expected));
  CHECK_INT(1, entered(&r));

end:
  ostrel_notify_release(notify);
  ostrel_set_trace_listener(NULL, NULL);
  trace_free(&log);
  recorder_free(&r);
}

/* The service's own queries: its endpoint's form factor, the default endpoint's, whether a GUID
 * names the default endpoint, its path, and the preset provisioning of every endpoint; after the
 * dispose the query that needs the helper answers neutrally and the others still answer. */
static void service_answers_its_queries_and_provisions(c_machine* machine) {
  const endpoint own = make_endpoint("{C6A6A6A6-0000-4000-8000-000000000001}");
  const endpoint chosen = make_endpoint("{C6B6B6B6-0000-4000-8000-00000000000B}");
  const endpoint provisioned = make_endpoint("{C6C6C6C6-0000-4000-8000-000000000003}");
  ostrel_notify* notify;
  char folder[TEXT_CHARS / 2];
  char preset[TEXT_CHARS];
  char key[TEXT_CHARS];
  char text[TEXT_CHARS];

  c_machine_add_render_endpoint(machine, own.guid, 0);
  c_machine_add_render_endpoint(machine, chosen.guid, 0);
  c_machine_add_render_endpoint(machine, provisioned.guid, 0);
  REQUIRE(c_machine_set_default_render_endpoint(machine, -1, chosen.device_id));
  /* The provisioned endpoint has no FxProperties key, so its preset file name has no variant
   * whatever the system's version. */
  REQUIRE(load_reg(machine,
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n\"" INTERNAL_MODE "\"=dword:00000001\n"
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n\"" HEADPHONE_MODE "\"=dword:00000001\n"
                   "[HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\Properties]\n"
                   "\"Value0\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_103C3059&REV_1001\"\n"
                   "\"" MARKER_VALUE "\"=dword:00000001\n"
                   "[-HKEY_LOCAL_MACHINE\\" RENDER_KEY "%s\\FxProperties]\n",
                   own.guid, chosen.guid, provisioned.guid, provisioned.guid));
  REQUIRE(c_machine_common_app_data(machine, folder, sizeof folder));
  snprintf(preset, sizeof preset, "%s\\Zelvar Labs\\APO\\presets_103C3059.xml", folder);
  REQUIRE(c_machine_add_file(machine, preset));

  notify = ostrel_notify_create(NULL, W(own.apo_path).text, 0, 0);
  REQUIRE(notify != NULL);
  CHECK_INT(OSTREL_FF_INTERNAL_SPEAKERS, ostrel_notify_get_endpoint_form_factor(notify, W(own.apo_path).text));
  CHECK_INT(OSTREL_FF_HEADPHONES, ostrel_notify_get_default_endpoint_form_factor(notify));
  CHECK_INT(1, ostrel_notify_is_default_endpoint(notify, W("{c6b6b6b6-0000-4000-8000-00000000000b}").text));
  CHECK_INT(0, ostrel_notify_is_default_endpoint(notify, W(own.guid).text));
  CHECK_TEXT(own.apo_path, path_of(notify, text, sizeof text));

  ostrel_notify_setup_config_files(notify);
  snprintf(key, sizeof key, RENDER_KEY "%s\\Properties", provisioned.guid);
  CHECK(c_machine_read_string(machine, key, PRESET_PATH_VALUE, text, sizeof text));
  CHECK_TEXT(preset, text);

  ostrel_notify_dispose(notify);
  CHECK_INT(OSTREL_FF_NUM_FORM_FACTORS, ostrel_notify_get_endpoint_form_factor(notify, W(own.apo_path).text));
  CHECK_INT(OSTREL_FF_HEADPHONES, ostrel_notify_get_default_endpoint_form_factor(notify));
  CHECK_INT(1, ostrel_notify_is_default_endpoint(notify, W(chosen.guid).text));
  CHECK_TEXT(own.apo_path, path_of(notify, text, sizeof text));
  ostrel_notify_dispose(notify);
  ostrel_notify_release(notify);
}

/* The second switch starts the headset watcher: a headset plugged in after its first check is
 * seen. */
static void headset_switch_starts_the_headset_watcher(c_machine* machine) {
  const endpoint own = make_endpoint("{C7A7A7A7-0000-4000-8000-000000000001}");
  trace_log log;
  ostrel_notify* notify;
  unsigned long value = 0;
  int waited;

  c_machine_add_render_endpoint(machine, own.guid, 0);
  REQUIRE(give_codec(machine, &own));
  REQUIRE(set_speaker_value(machine, &own, 3));
  c_machine_set_apo_endpoint(machine, own.apo_path, 0);
  trace_init(&log);
  ostrel_set_trace_listener(on_trace, &log);

  notify = ostrel_notify_create(NULL, W(own.apo_path).text, 0, 1);
  if (!CHECK(notify != NULL)) goto end;
  /* Its first check records "no headset" (internal speakers, 1). */
  for (waited = 0; waited < PATIENCE_MS; waited += STEP_MS) {
    if (c_machine_read_dword(machine, own.apo_path, SPEAKER_VALUE, &value) && value == 1) break;
    pause_ms(STEP_MS);
  }
  if (!CHECK_INT(1, value)) goto end;
  c_machine_set_apo_headset(machine, 1);
  CHECK(trace_wait(&log, "Headset connection change to True"));

end:
  ostrel_notify_release(notify);
  ostrel_set_trace_listener(NULL, NULL);
  trace_free(&log);
}

/* The trace listener gets the library's texts with its context, also on the host's own thread
 * inside a call; a replaced listener gets nothing more, and none set discards the texts. */
static void trace_texts_reach_the_listener_set_now(c_machine* machine) {
  const endpoint first = make_endpoint("{C8A8A8A8-0000-4000-8000-000000000001}");
  const endpoint second = make_endpoint("{C8B8B8B8-0000-4000-8000-000000000002}");
  const host_thread host = this_thread();
  trace_log a;
  trace_log b;
  ostrel_notify* notify;
  char expected[TEXT_CHARS];
  int at;
  int count;

  (void)machine;
  trace_init(&a);
  trace_init(&b);

  ostrel_set_trace_listener(on_trace, &a);
  notify = ostrel_notify_create(NULL, W(first.apo_path).text, 0, 0);
  snprintf(expected, sizeof expected, "AudioNotify, reg path is %s", first.apo_path);
  at = trace_find(&a, expected);
  if (CHECK(at >= 0)) CHECK(same_thread(host, a.threads[at]));
  ostrel_notify_release(notify);

  ostrel_set_trace_listener(on_trace, &b);
  count = trace_count(&a);
  notify = ostrel_notify_create(NULL, W(second.apo_path).text, 0, 0);
  ostrel_notify_release(notify);
  snprintf(expected, sizeof expected, "AudioNotify, reg path is %s", second.apo_path);
  CHECK(trace_find(&b, expected) >= 0);
  CHECK_INT(count, trace_count(&a));

  ostrel_set_trace_listener(NULL, &b);
  count = trace_count(&b);
  notify = ostrel_notify_create(NULL, W(first.apo_path).text, 0, 0);
  ostrel_notify_release(notify);
  CHECK_INT(count, trace_count(&b));

  trace_free(&a);
  trace_free(&b);
}

/* A listener whose call for one text holds on for a while, and the release of its context, which
 * notes whether that call was still running when it came. */
typedef struct {
  unsigned mark;
  host_lock lock;
  const char* hold_text;
  int inside;
  int held_calls_returned;
  int releases;
  int inside_at_release;
  host_thread release_thread;
} held_listener;

static void held_init(held_listener* held, const char* hold_text) {
  memset(held, 0, sizeof *held);
  held->mark = RECORDER_MARK;
  held->hold_text = hold_text;
  lock_init(&held->lock);
}

static void OSTREL_CALL on_held_trace(void* context, const ostrel_char* text) {
  held_listener* held = (held_listener*)context;
  char narrowed[TEXT_CHARS];
  int hold;
  if (held == NULL || held->mark != RECORDER_MARK) {
    fprintf(stderr, "the trace listener came with a context that is not the host's\n");
    abort();
  }
  narrow(narrowed, sizeof narrowed, text);
  lock_take(&held->lock);
  hold = held->hold_text != NULL && strcmp(narrowed, held->hold_text) == 0 && held->held_calls_returned == 0;
  if (hold) held->inside = 1;
  lock_give(&held->lock);
  if (!hold) return;
  pause_ms(300);
  lock_take(&held->lock);
  held->inside = 0;
  ++held->held_calls_returned;
  lock_give(&held->lock);
}

static void OSTREL_CALL on_release(void* context) {
  held_listener* held = (held_listener*)context;
  if (held == NULL || held->mark != RECORDER_MARK) {
    fprintf(stderr, "a release came with a context that is not the host's\n");
    abort();
  }
  lock_take(&held->lock);
  ++held->releases;
  held->inside_at_release = held->inside;
  held->release_thread = this_thread();
  lock_give(&held->lock);
}

/* A release that calls the library: no lock of the library's is held while it runs. */
static void OSTREL_CALL release_and_clear_the_listener(void* context) {
  on_release(context);
  ostrel_set_trace_listener(NULL, NULL);
}

static int held_look(held_listener* held, int* field) {
  int value;
  lock_take(&held->lock);
  value = *field;
  lock_give(&held->lock);
  return value;
}

/* A listener set with a release is released once it has been replaced, by either function, and
 * its call running on a library thread has returned: on the thread that replaced it, before the
 * replacing call returns. A null listener's release comes at once; a null release never. */
static void replaced_listeners_are_released_once_done(c_machine* machine) {
  const endpoint own = make_endpoint("{CAAAAAAA-0000-4000-8000-000000000001}");
  const host_thread host = this_thread();
  held_listener held;
  held_listener none;
  held_listener nested;
  trace_log log;
  ostrel_notify* notify;
  int waited;

  c_machine_add_render_endpoint(machine, own.guid, 0);
  REQUIRE(set_speaker_value(machine, &own, 3));
  held_init(&held, "Read speaker type: 3");
  held_init(&none, NULL);
  held_init(&nested, NULL);
  trace_init(&log);

  /* The speaker-type watcher reads the value on its own thread, and the listener holds it there. */
  ostrel_set_trace_listener_with_release(on_held_trace, &held, on_release);
  notify = ostrel_notify_create(NULL, W(own.apo_path).text, 0, 0);
  if (!CHECK(notify != NULL)) goto end;
  for (waited = 0; waited < PATIENCE_MS && !held_look(&held, &held.inside); waited += STEP_MS) pause_ms(STEP_MS);
  if (!CHECK_INT(1, held_look(&held, &held.inside))) goto end;
  CHECK_INT(0, held_look(&held, &held.releases));

  ostrel_set_trace_listener(on_trace, &log);
  CHECK_INT(1, held_look(&held, &held.releases));
  CHECK_INT(0, held.inside_at_release);
  CHECK_INT(1, held_look(&held, &held.held_calls_returned));
  CHECK(same_thread(host, held.release_thread));

  /* A null listener's context goes back at once; the listener it replaced had no release. */
  ostrel_set_trace_listener_with_release(NULL, &none, on_release);
  CHECK_INT(1, held_look(&none, &none.releases));
  ostrel_set_trace_listener_with_release(on_held_trace, &none, NULL);
  ostrel_set_trace_listener_with_release(on_held_trace, &nested, release_and_clear_the_listener);
  CHECK_INT(1, held_look(&none, &none.releases));

  /* Replaced by this function itself; the release sets the listener (to none) and returns. */
  ostrel_set_trace_listener_with_release(on_trace, &log, NULL);
  CHECK_INT(1, held_look(&nested, &nested.releases));
  ostrel_notify_release(notify);
  notify = NULL;
  CHECK_INT(1, held_look(&held, &held.releases));
  CHECK_INT(1, held_look(&none, &none.releases));
  CHECK_INT(1, held_look(&nested, &nested.releases));

end:
  ostrel_notify_release(notify);
  ostrel_set_trace_listener(NULL, NULL);
  trace_free(&log);
  lock_free(&held.lock);
  lock_free(&none.lock);
  lock_free(&nested.lock);
}

/* A callback still running when the service's shutdown begins (here one that the platform could
 * not be asked to stop: the unregistration fails, and the service only silences its client) has
 * returned before the shutdown does, so the host may free its context right after. */
static void shutdown_returns_after_the_running_callback(c_machine* machine) {
  const endpoint own = make_endpoint("{C9A9A9A9-0000-4000-8000-000000000001}");
  recorder r;
  ostrel_callbacks callbacks;
  ostrel_notify* notify;

  c_machine_add_render_endpoint(machine, own.guid, 0);
  recorder_init(&r, 500);
  callbacks = callbacks_for(&r);
  notify = ostrel_notify_create(&callbacks, W(own.apo_path).text, 1, 0);
  if (!CHECK(notify != NULL)) goto end;
  if (!CHECK(c_machine_fail_audio_method(machine, "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", 1)))
    goto end;
  if (!CHECK(c_machine_set_default_render_endpoint(machine, 0, own.device_id))) goto end;
  if (!CHECK(wait_for_calls(&r, 1))) goto end;
  ostrel_notify_shutdown_notifications(notify);
  CHECK_INT(1, returned(&r));

end:
  ostrel_notify_release(notify);
  CHECK(c_machine_wait_for_notifications(machine));
  recorder_free(&r);
}

/* A host that stops its own service from inside one of its callbacks: the first time the callback
 * `kind` comes ('S' speaker type, 'A' arrival, 'D' default device), it makes `operation`. */
enum { STOP_SHUTDOWN, STOP_DISPOSE, STOP_RELEASE };

typedef struct {
  unsigned mark;
  host_lock lock;
  char kind;
  int operation;
  ostrel_notify* notify;
  int operating;    /* the operation has begun */
  int operated;     /* ... and returned */
  long took_ms;
  int calls;        /* every call of the host */
  int calls_after;  /* calls that began once the operation had returned */
  int in_call;      /* calls running now */
  int released;     /* release_context calls */
  int released_in_call; /* ... of which with a call still running */
} stopper;

static stopper* stopper_of(void* context) {
  stopper* s = (stopper*)context;
  if (s == NULL || s->mark != RECORDER_MARK) {
    fprintf(stderr, "a callback came with a context that is not the host's\n");
    abort();
  }
  return s;
}

static void stopper_call(void* context, char kind) {
  stopper* s = stopper_of(context);
  int operate;
  ostrel_notify* notify;
  lock_take(&s->lock);
  ++s->calls;
  ++s->in_call;
  if (s->operated) ++s->calls_after;
  operate = kind == s->kind && !s->operating;
  if (operate) s->operating = 1;
  notify = s->notify;
  lock_give(&s->lock);
  if (operate) {
    long start = now_ms();
    switch (s->operation) {
      case STOP_SHUTDOWN: ostrel_notify_shutdown_notifications(notify); break;
      case STOP_DISPOSE: ostrel_notify_dispose(notify); break;
      default: ostrel_notify_release(notify); break;
    }
    lock_take(&s->lock);
    s->took_ms = now_ms() - start;
    s->operated = 1;
    lock_give(&s->lock);
  }
  lock_take(&s->lock);
  --s->in_call;
  lock_give(&s->lock);
}

static void OSTREL_CALL stopper_default(void* context, const ostrel_char* device_id) {
  (void)device_id;
  stopper_call(context, 'D');
}
static void OSTREL_CALL stopper_speaker(void* context, const ostrel_char* reg_path, ostrel_form_factor ff) {
  (void)reg_path;
  (void)ff;
  stopper_call(context, 'S');
}
static void OSTREL_CALL stopper_added(void* context, const ostrel_char* device_id) {
  (void)device_id;
  stopper_call(context, 'A');
}
static void OSTREL_CALL stopper_released(void* context) {
  stopper* s = stopper_of(context);
  lock_take(&s->lock);
  ++s->released;
  if (s->in_call) ++s->released_in_call;
  lock_give(&s->lock);
}

static int stopper_get(stopper* s, const int* field) {
  int value;
  lock_take(&s->lock);
  value = *field;
  lock_give(&s->lock);
  return value;
}

/* Waits for `*field` to reach `value`; 0 when it does not in time. */
static int stopper_wait(stopper* s, const int* field, int value) {
  int waited;
  for (waited = 0; stopper_get(s, field) < value; waited += STEP_MS) {
    if (waited >= PATIENCE_MS) return 0;
    pause_ms(STEP_MS);
  }
  return 1;
}

static int registered_clients_are(c_machine* machine, int count) {
  int waited;
  for (waited = 0; c_machine_registered_clients(machine) != count; waited += STEP_MS) {
    if (waited >= PATIENCE_MS) return 0;
    pause_ms(STEP_MS);
  }
  return 1;
}

/* Makes the platform or the watcher call `kind`, with data new each time (`round`). */
static void provoke(c_machine* machine, const endpoint* own, char kind, int round) {
  char guid[64];
  switch (kind) {
    case 'S':
      CHECK(set_speaker_value(machine, own, round % 2 == 1 ? 2u : 1u));
      break;
    case 'A':
      snprintf(guid, sizeof guid, "{CAB0B0B0-0000-4000-8000-0000000000%02d}", round % 100);
      c_machine_add_render_endpoint(machine, guid, 1);
      break;
    default:
      CHECK(c_machine_set_default_render_endpoint(machine, round % 3, own->device_id));
      break;
  }
}

/* A callback that shuts down, disposes of or releases its own service: the call returns at once,
 * nothing reaches the host after it, release_context comes once, after the callbacks have
 * returned (at once on the host's thread when the host releases the service there itself), and
 * nothing is left registered. Every callback with every operation. */
static void a_callback_stops_its_own_service(c_machine* machine) {
  static const char kKinds[] = {'S', 'A', 'D'};
  static const char* const kOperations[] = {"shutdown", "dispose", "release"};
  const endpoint own = make_endpoint("{CAA0A0A0-0000-4000-8000-000000000001}");
  int round = 0;
  size_t k;
  int operation;

  c_machine_add_render_endpoint(machine, own.guid, 0);
  for (k = 0; k < sizeof kKinds; ++k) {
    for (operation = STOP_SHUTDOWN; operation <= STOP_RELEASE; ++operation) {
      const char* next;
      trace_log log;
      stopper s;
      ostrel_callbacks callbacks;
      ostrel_notify* notify;
      int before = check_failures;

      memset(&s, 0, sizeof s);
      s.mark = RECORDER_MARK;
      lock_init(&s.lock);
      s.kind = kKinds[k];
      s.operation = operation;
      memset(&callbacks, 0, sizeof callbacks);
      callbacks.size = sizeof callbacks;
      callbacks.context = &s;
      callbacks.default_device_changed = stopper_default;
      callbacks.speaker_type_changed_in_registry = stopper_speaker;
      callbacks.device_added = stopper_added;
      callbacks.release_context = stopper_released;

      /* External speakers, as the watcher reads them at its start. */
      REQUIRE(set_speaker_value(machine, &own, 3));
      trace_init(&log);
      ostrel_set_trace_listener(on_trace, &log);
      notify = ostrel_notify_create(&callbacks, W(own.apo_path).text, 1, 0);
      if (notify != NULL) {
        lock_take(&s.lock);
        s.notify = notify;
        lock_give(&s.lock);
        CHECK(trace_wait(&log, "Read speaker type: 3"));
      }
      ostrel_set_trace_listener(NULL, NULL);
      trace_free(&log);
      if (!CHECK(notify != NULL)) {
        lock_free(&s.lock);
        continue;
      }

      provoke(machine, &own, s.kind, ++round);
      if (!stopper_wait(&s, &s.operated, 1)) {
        /* A thread of the platform or of the library is stuck inside the library, and the
         * machine cannot be ended under it. */
        fprintf(stderr, "the %s inside callback %c did not return: the run ends here\n",
                kOperations[operation], s.kind);
        fflush(stderr);
        abort();
      }
      CHECK(s.took_ms < 1000);
      CHECK(c_machine_wait_for_notifications(machine));
      for (next = "SAD"; *next; ++next) provoke(machine, &own, *next, ++round);
      CHECK(c_machine_wait_for_notifications(machine));
      pause_ms(400);
      CHECK_INT(0, stopper_get(&s, &s.calls_after));
      CHECK_INT(1, stopper_get(&s, &s.calls));

      if (operation != STOP_RELEASE) {
        /* The host's own release, later, on its own thread: its context is let go before it
         * returns. */
        ostrel_notify_release(notify);
        CHECK_INT(1, stopper_get(&s, &s.released));
      }
      CHECK(stopper_wait(&s, &s.released, 1));
      CHECK_INT(0, stopper_get(&s, &s.released_in_call));
      CHECK(registered_clients_are(machine, 0));
      pause_ms(100);
      CHECK_INT(1, stopper_get(&s, &s.released));
      if (check_failures != before)
        fprintf(stderr, "  with the %s inside callback %c\n", kOperations[operation], s.kind);
      lock_free(&s.lock);
    }
  }
}

#if defined(_WIN32)
/* One text of the version resource's string table for `translation` ("040904b0"), as ASCII. */
static int version_text(const void* info, const char* translation, const char* name, char* out,
                        size_t size) {
  char query[96];
  void* text = NULL;
  UINT chars = 0;
  snprintf(query, sizeof query, "\\StringFileInfo\\%s\\%s", translation, name);
  if (!VerQueryValueW(info, W(query).text, &text, &chars) || text == NULL) return 0;
  narrow(out, size, (const ostrel_char*)text);
  return 1;
}

/* The DLL's version resource, read from its file as an installer reads it: the numbers and the
 * texts are the headers' version, and what ostrel_version() answers. Printed as read. */
static void version_resource_is_the_headers(void) {
  static unsigned char info[16384];
  static const struct {
    const char* name;
    const char* expected; /* NULL: the version as text; "" any text that is not empty */
  } kTexts[] = {
      {"FileVersion", NULL},          {"ProductVersion", NULL},
      {"ProductName", "Ostrel"},      {"OriginalFilename", "ostrel.dll"},
      {"InternalName", "ostrel"},     {"FileDescription", ""},
  };
  wchar_t path[MAX_PATH];
  char version[32];
  char translation[16];
  DWORD ignored = 0, size;
  VS_FIXEDFILEINFO* fixed = NULL;
  WORD* languages = NULL;
  UINT bytes = 0;
  size_t i;
  HMODULE library = GetModuleHandleW(L"ostrel.dll");
  REQUIRE(library != NULL);
  size = GetModuleFileNameW(library, path, MAX_PATH);
  REQUIRE(size > 0 && size < MAX_PATH);
  size = GetFileVersionInfoSizeW(path, &ignored);
  REQUIRE(size > 0 && size <= sizeof info);
  REQUIRE(GetFileVersionInfoW(path, 0, size, info));

  REQUIRE(VerQueryValueW(info, L"\\", (void**)&fixed, &bytes) && bytes >= sizeof *fixed);
  CHECK_INT(VS_FFI_SIGNATURE, fixed->dwSignature);
  CHECK_INT(MAKELONG(OSTREL_VERSION_MINOR, OSTREL_VERSION_MAJOR), fixed->dwFileVersionMS);
  CHECK_INT(MAKELONG(0, OSTREL_VERSION_PATCH), fixed->dwFileVersionLS);
  CHECK_INT(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  CHECK_INT(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
  CHECK_INT(VFT_DLL, fixed->dwFileType);
  CHECK_INT(VOS_NT_WINDOWS32, fixed->dwFileOS);
  CHECK_INT(OSTREL_MAKE_VERSION(HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                HIWORD(fixed->dwProductVersionLS)),
            ostrel_version());
  printf("version resource: file %u.%u.%u.%u, product %u.%u.%u.%u\n",
         (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
         (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
         (unsigned)HIWORD(fixed->dwProductVersionMS), (unsigned)LOWORD(fixed->dwProductVersionMS),
         (unsigned)HIWORD(fixed->dwProductVersionLS), (unsigned)LOWORD(fixed->dwProductVersionLS));

  /* The texts, in the language and code page that the resource names first. */
  REQUIRE(VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&languages, &bytes) &&
          bytes >= 2 * sizeof(WORD));
  snprintf(translation, sizeof translation, "%04x%04x", (unsigned)languages[0], (unsigned)languages[1]);
  snprintf(version, sizeof version, "%d.%d.%d", OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR,
           OSTREL_VERSION_PATCH);
  for (i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i) {
    char text[256];
    const char* expected = kTexts[i].expected ? kTexts[i].expected : version;
    if (!CHECK(version_text(info, translation, kTexts[i].name, text, sizeof text))) {
      fprintf(stderr, "  the version resource has no %s in %s\n", kTexts[i].name, translation);
      continue;
    }
    printf("version resource: %s %s \"%s\"\n", translation, kTexts[i].name, text);
    if (expected[0] != 0)
      CHECK_TEXT(expected, text);
    else
      CHECK(text[0] != 0);
  }
}
#endif

/* The loaded library's version is the one its headers promise (one build, one version), and the
 * number orders as its parts do. On Windows the DLL's version resource says the same. */
static void version_is_the_headers(c_machine* machine) {
  (void)machine;
  CHECK_INT(OSTREL_VERSION, ostrel_version());
  CHECK_INT(OSTREL_VERSION_MAJOR * 1000000 + OSTREL_VERSION_MINOR * 1000 + OSTREL_VERSION_PATCH,
            ostrel_version());
  CHECK(OSTREL_MAKE_VERSION(1, 2, 3) < OSTREL_MAKE_VERSION(1, 10, 0));
#if defined(_WIN32)
  version_resource_is_the_headers();
#endif
}

static const struct {
  const char* name;
  void (*run)(c_machine* machine);
} kCases[] = {
    {"version_is_the_headers", version_is_the_headers},
    {"null_handles_and_texts_get_neutral_answers", null_handles_and_texts_get_neutral_answers},
    {"support_answers_every_query", support_answers_every_query},
    {"texts_come_back_through_the_hosts_buffer", texts_come_back_through_the_hosts_buffer},
    {"service_tells_the_host_and_stops_at_the_shutdown", service_tells_the_host_and_stops_at_the_shutdown},
    {"callbacks_of_a_larger_struct_and_null_members", callbacks_of_a_larger_struct_and_null_members},
    {"service_answers_its_queries_and_provisions", service_answers_its_queries_and_provisions},
    {"headset_switch_starts_the_headset_watcher", headset_switch_starts_the_headset_watcher},
    {"trace_texts_reach_the_listener_set_now", trace_texts_reach_the_listener_set_now},
    {"replaced_listeners_are_released_once_done", replaced_listeners_are_released_once_done},
    {"shutdown_returns_after_the_running_callback", shutdown_returns_after_the_running_callback},
    {"a_callback_stops_its_own_service", a_callback_stops_its_own_service},
};

int main(int argc, char** argv) {
  ostrel_exit_on_crash();
  size_t i;
  int ran = 0;
  int failed_cases = 0;
  int threads_left = 0;
#if defined(_UCRT)
  printf("host C runtime: UCRT\n");
#elif defined(_WIN32)
  printf("host C runtime: msvcrt\n");
#endif
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    int failures_before = check_failures;
    c_machine* machine;
    if (argc > 1 && strcmp(argv[1], kCases[i].name) != 0) continue;
    ++ran;
    machine = c_machine_create();
    if (machine == NULL) {
      fprintf(stderr, "%s: no machine\n", kCases[i].name);
      ++failed_cases;
      continue;
    }
    kCases[i].run(machine);
    if (!c_machine_release(machine)) {
      fprintf(stderr, "%s: the machine did not end clean\n", kCases[i].name);
      ++check_failures;
    }
    if (check_failures != failures_before) ++failed_cases;
    printf("%s %s\n", check_failures == failures_before ? "[  OK  ]" : "[FAILED]", kCases[i].name);
    fflush(stdout);
  }
  if (ran == 0) {
    fprintf(stderr, "no case named %s\n", argc > 1 ? argv[1] : "(none)");
    return 2;
  }
#ifdef _WIN32
  /* The library's threads (a preset-registration thread in its delay) and the fixture's end
   * before the program does, as a host ends what it started. */
  threads_left = ostrel_await_programs_threads(30000);
#endif
  printf("%d of %d cases passed\n", ran - failed_cases, ran);
  return failed_cases == 0 && threads_left == 0 ? 0 : 1;
}
