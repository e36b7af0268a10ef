/*
 * The library's C interface, which is all that its DLL exports: the notification service, the
 * query helper and the trace texts, for a host built with any compiler, C runtime or language
 * (C, C# P/Invoke, Delphi, Python ctypes). The C++ classes (AudioNotify, AudioSupport,
 * NotificationCallback, SetTraceListener) are inline code over it in the other public headers.
 * It compiles as C99 and as C++.
 *
 * What crosses the boundary is plain C only: opaque handles, zero-terminated UTF-16 text, ints
 * and function pointers. No C++ exception and no standard-library object crosses it, and nothing
 * is allocated by one side for the other to free, so host and library need not share a compiler
 * or a C runtime.
 *
 * Conventions:
 * - Every function uses the C calling convention, spelt out (OSTREL_CALL, __cdecl on Windows), so
 *   that the 32-bit DLL exports the names as written here, without decoration.
 * - Text is ostrel_char: wchar_t on Windows (UTF-16), 16-bit UTF-16 code units elsewhere.
 * - A null handle, or a null text from the host, gets the operation's neutral answer: 0, an empty
 *   text, OSTREL_FF_NUM_FORM_FACTORS, or nothing done. So does an operation that fails inside the
 *   library for any reason, lack of memory included. No operation ever reports an error otherwise;
 *   only the text-returning ones tell about the host's buffer (ostrel_result).
 * - Empty text ("") is not the same as a null text: it is passed on to the operation as it is.
 *
 * Threads and lifetime:
 * - The host creates, queries, shuts down and releases a service from its own thread, with COM
 *   initialised there, and serialises its calls on one service; ostrel_notify_registry_path alone
 *   may be called from any thread while the handle lives.
 * - A query helper's queries may run on several threads at once, never at the same time as its
 *   dispose or release; each uses COM as its calling thread has it.
 * - The service's callbacks come on threads of the platform and of the library, never from inside
 *   an operation the host called: default_device_changed and device_added on the platform's
 *   notification thread, speaker_type_changed_in_registry on the service's speaker-type watcher
 *   thread. They may come before ostrel_notify_create has returned, and two of them may run at
 *   the same time on different threads.
 * - Once ostrel_notify_shutdown_notifications, ostrel_notify_dispose or ostrel_notify_release,
 *   made on the host's own thread, has returned, no callback of that service is running or will
 *   start; the host may then free what its context points to. Each of them waits, without
 *   time-out, for the callbacks still running, so a callback must not wait for the host's thread
 *   while that thread makes one of them (it would wait for itself).
 * - A callback may shut down, dispose or release its own service, and a callback on the
 *   platform's notification thread may create, shut down, dispose or release any service. Such a
 *   call returns at once and waits for nothing: from then on no callback of that service starts,
 *   but the one making the call, and others already running on other threads, go on. The rest of
 *   the work (withdrawing the registration, joining the watchers, freeing) is done on a thread of
 *   the library once the callbacks running have returned, and the DLL stays loaded until it is
 *   done, so the host may free the DLL right after its last release. The context must stay
 *   valid until release_context (ostrel_callbacks) is called, which comes once the service is
 *   gone and no callback of it runs (a host built without that member cannot tell when that is,
 *   and keeps its context for the rest of the process). The next operation from the host's own
 *   thread on a service that was shut down or disposed that way first waits for that work.
 * - The text given to a callback or to the trace listener is valid during that call only; a host
 *   that needs it later copies it.
 * - Callbacks and the trace listener must return normally: no C++ exception, no longjmp out of
 *   them.
 */
#ifndef OSTREL_OSTREL_C_H
#define OSTREL_OSTREL_C_H

#include <stddef.h>
#if !defined(_WIN32) && !defined(__cplusplus)
#  include <stdint.h>
#endif

#include "ostrel/Export.h"
#include "ostrel/ostrel_version.h"

#if defined(_WIN32)
#  define OSTREL_CALL __cdecl
#else
#  define OSTREL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit: Windows' wchar_t; off Windows (the library's model of Windows) the
 * char16_t of C++ and of C11's <uchar.h>. */
#if defined(_WIN32)
typedef wchar_t ostrel_char;
#elif defined(__cplusplus)
typedef char16_t ostrel_char;
#else
typedef uint_least16_t ostrel_char;
#endif

/* What an endpoint plays through. OSTREL_FF_NUM_FORM_FACTORS is also the answer of a query that
 * cannot decide; the speaker-type watcher never reports it. An int, not an enumeration type, so
 * that its size is the same for every compiler and language. */
typedef int ostrel_form_factor;
enum {
  OSTREL_FF_INTERNAL_SPEAKERS = 0,
  OSTREL_FF_EXTERNAL_SPEAKERS = 1,
  OSTREL_FF_HEADPHONES = 2,
  OSTREL_FF_NUM_FORM_FACTORS = 3
};

/* What a text-returning operation says about the host's buffer.
 *
 * Such an operation takes `buffer` and `chars`: on entry *chars is the buffer's size in
 * characters (buffer may be null when it is 0); on return it is the size the whole text needs,
 * its terminating zero included, whatever the result.
 *   OSTREL_OK               the text and its zero are in the buffer (an empty text is just a zero)
 *   OSTREL_BUFFER_TOO_SMALL nothing of the text was written; a buffer of at least one character
 *                           holds an empty text. Call again with a buffer of *chars characters:
 *                           the answer may have changed meanwhile, so look at the result again.
 *   OSTREL_INVALID_ARGUMENT chars is null, or buffer is null while *chars is not 0; nothing was
 *                           written.
 * The text is never allocated for the host to free. */
typedef int ostrel_result;
enum {
  OSTREL_OK = 0,
  OSTREL_BUFFER_TOO_SMALL = 1,
  OSTREL_INVALID_ARGUMENT = 2
};

/* An endpoint GUID in braces has 38 characters; this buffer size holds one with its zero. A
 * registry key of another form may need more, which the result then says. */
#define OSTREL_GUID_CHARS 39

/* ---- The version ------------------------------------------------------------------------------
 * The version of the library that is loaded, as OSTREL_MAKE_VERSION makes it: compare it with
 * OSTREL_VERSION, the version of the headers the host was built with. */
OSTREL_API int OSTREL_CALL ostrel_version(void);

/* ---- The trace texts -------------------------------------------------------------------------
 * The library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type: 2", ...).
 * The listener is called on whichever thread of the library or the host sends the text, possibly
 * on several at once. */
typedef void(OSTREL_CALL* ostrel_trace_listener)(void* context, const ostrel_char* text);

/* Replaces the listener; a null one discards the texts. May be called at any time but from inside
 * a listener. Once it has returned, no call of the listener it replaced is running or will start.
 * A listener may call the library (the texts that this sends come to the listener too), except
 * this function, or to shut down, dispose or release a service: each of those waits for calls in
 * progress, among them possibly the very call that makes it. */
OSTREL_API void OSTREL_CALL ostrel_set_trace_listener(ostrel_trace_listener listener, void* context);

/* Frees what a listener's context holds, once the library is done with it. */
typedef void(OSTREL_CALL* ostrel_trace_release)(void* context);

/* Replaces the listener as ostrel_set_trace_listener does, and hands `context` over to the
 * library: once this listener has been replaced in its turn (by either function) and no call of
 * it is running or can start, the library calls release(context), once, on the thread that
 * replaced it and before that replacing call returns, with no lock of the library's held (it may
 * call the library, this function included). With a null listener, release(context) is called
 * before this call returns. A null release is never called. So a host need not know when the
 * listener it replaces is done: the C++ SetTraceListener frees its own binding this way. A
 * listener still set when the library is unloaded is not released. */
OSTREL_API void OSTREL_CALL ostrel_set_trace_listener_with_release(ostrel_trace_listener listener,
                                                                   void* context,
                                                                   ostrel_trace_release release);

/* ---- The query helper (AudioSupport) ---------------------------------------------------------
 * Questions about the machine's render endpoints, answered from the registry. Reads only. */
typedef struct ostrel_support ostrel_support;

/* A new helper, or null when it cannot be made. */
OSTREL_API ostrel_support* OSTREL_CALL ostrel_support_create(void);

/* Whether any render endpoint carries `vendor_id` (for example "VEN_14F1") in one of its plain
 * string device properties: 1 or 0. The answer is cached for the pair (path, vendor id) for the
 * life of the helper; the path only names the cache entry. 0 after the dispose. */
OSTREL_API int OSTREL_CALL ostrel_support_is_vendor_id(ostrel_support* support,
                                                       const ostrel_char* apo_reg_path,
                                                       const ostrel_char* vendor_id);

/* The render endpoint GUID in braces whose APO settings path equals `apo_reg_path` without
 * regard to letter case, or empty text; the first endpoint in registry order wins. Written into
 * the host's buffer as ostrel_result says. */
OSTREL_API ostrel_result OSTREL_CALL ostrel_support_get_endpoint_guid_from_apo_endpoint(
    ostrel_support* support, const ostrel_char* apo_reg_path, ostrel_char* buffer, size_t* chars);

/* The form factor of the endpoint whose Core Audio id is `device_id`, or
 * OSTREL_FF_NUM_FORM_FACTORS when it cannot be decided. Works after the dispose too. Uses COM as
 * the calling thread has it. */
OSTREL_API ostrel_form_factor OSTREL_CALL ostrel_support_get_endpoint_form_factor(
    ostrel_support* support, const ostrel_char* device_id);

/* Drops the cache; the handle stays valid. A second call does nothing more. */
OSTREL_API void OSTREL_CALL ostrel_support_dispose(ostrel_support* support);

/* Disposes of the helper and frees the handle, which must not be used again. */
OSTREL_API void OSTREL_CALL ostrel_support_release(ostrel_support* support);

/* ---- The notification service (AudioNotify) --------------------------------------------------
 * Tells the host of default-device changes, device arrivals and speaker-type changes of the
 * endpoint that it shows, and answers questions about endpoints. */
typedef struct ostrel_notify ostrel_notify;

/* The host's side of the service. The library copies the struct when the service is made, so
 * the host's copy need not outlive the call; `context` is given to every callback as it is.
 * A null member is simply not called.
 *
 * `size` is sizeof(ostrel_callbacks) as the host was compiled: members added to later versions
 * go after the last one here, and the library reads only the members that the host's size
 * covers. A larger size is accepted (members this library does not know are not called); a size
 * that does not reach device_added is refused. */
typedef struct ostrel_callbacks {
  size_t size;
  void* context;
  /* `device_id` is the endpoint id of the new default device, or empty text when the platform
   * reports that no device is left. Every flow and role is reported, without telling which. */
  void(OSTREL_CALL* default_device_changed)(void* context, const ostrel_char* device_id);
  /* `reg_path` is always the service's own APO settings path, whichever key changed. */
  void(OSTREL_CALL* speaker_type_changed_in_registry)(void* context, const ostrel_char* reg_path,
                                                      ostrel_form_factor new_form_factor);
  void(OSTREL_CALL* device_added)(void* context, const ostrel_char* device_id);
  /* Called once, after ostrel_notify_release, when the service is gone and no callback of it runs
   * or can start: the host may free what `context` points to. On the host's thread it comes
   * before ostrel_notify_release returns; after a release made from inside a callback it comes
   * later, on a thread of the library, once the callbacks running have returned. It may free the
   * DLL's last reference: the library's code that follows is kept loaded until it is done. Not
   * called when ostrel_notify_create returns null, nor ever for a service whose release the
   * library could not finish (no thread could be started for it; the service is then left to the
   * process, silent). */
  void(OSTREL_CALL* release_context)(void* context);
} ostrel_callbacks;

/* Starts a service for the endpoint whose APO settings path is `registry_path`: the speaker-type
 * watcher always, device notifications when `register_for_device_notifications` is not 0, and
 * the headset watcher when `monitor_ep_settings` is not 0. `callbacks` may be null (nothing is
 * called). Returns null, with nothing of it left running or allocated, when `registry_path` is
 * null, the callbacks' size is refused or the service cannot be made whole (no memory for one of
 * its parts). Made on the platform's notification thread (inside default_device_changed or
 * device_added), the service registers for device notifications on a thread of the library's
 * own, a moment after it is returned. */
OSTREL_API ostrel_notify* OSTREL_CALL ostrel_notify_create(const ostrel_callbacks* callbacks,
                                                           const ostrel_char* registry_path,
                                                           int register_for_device_notifications,
                                                           int monitor_ep_settings);

/* The APO settings path given to ostrel_notify_create, unchanged, written into the host's
 * buffer as ostrel_result says. Safe from any thread while the handle lives. */
OSTREL_API ostrel_result OSTREL_CALL ostrel_notify_registry_path(const ostrel_notify* notify,
                                                                 ostrel_char* buffer,
                                                                 size_t* chars);

/* Withdraws the device notifications and stops and joins the watcher threads, without time-out;
 * afterwards no callback comes (see above). The queries still answer. May be repeated. */
OSTREL_API void OSTREL_CALL ostrel_notify_shutdown_notifications(ostrel_notify* notify);

/* The shutdown, then the release of the service's helper and stop event. The handle stays
 * valid: ostrel_notify_get_endpoint_form_factor then answers OSTREL_FF_NUM_FORM_FACTORS, the
 * other queries still answer. May be repeated. */
OSTREL_API void OSTREL_CALL ostrel_notify_dispose(ostrel_notify* notify);

/* Disposes of the service and frees the handle, which must not be used again; then calls
 * release_context. */
OSTREL_API void OSTREL_CALL ostrel_notify_release(ostrel_notify* notify);

/* The form factor of the service's own endpoint: the driver's flags, then the codec's headphone
 * state for a "VEN_14F1" or "VEN_111D" codec. `apo_reg_path` names only the vendor-id cache
 * entries used. OSTREL_FF_NUM_FORM_FACTORS when undecided, and after the dispose. */
OSTREL_API ostrel_form_factor OSTREL_CALL ostrel_notify_get_endpoint_form_factor(
    ostrel_notify* notify, const ostrel_char* apo_reg_path);

/* The form factor of the default render endpoint of the multimedia role, from its driver
 * flags (the C++ GetEndpointFormFactor without argument). */
OSTREL_API ostrel_form_factor OSTREL_CALL ostrel_notify_get_default_endpoint_form_factor(
    ostrel_notify* notify);

/* 1 when `device_id`, an endpoint GUID in braces, names the default render endpoint of the
 * console role (letter case ignored); 0 otherwise or when the test fails. */
OSTREL_API int OSTREL_CALL ostrel_notify_is_default_endpoint(ostrel_notify* notify,
                                                             const ostrel_char* device_id);

/* Writes each render endpoint's preset file path into its device properties, where the file
 * exists and the endpoint allows it. Works before and after the shutdown. */
OSTREL_API void OSTREL_CALL ostrel_notify_setup_config_files(ostrel_notify* notify);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_OSTREL_C_H */
