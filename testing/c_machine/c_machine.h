/*
 * The machine fixture (testing/machine.h) for test programs written in C: a fresh machine, and
 * the few things a C test of the library's C interface sets up or looks at through it. Texts are
 * ASCII (char). The registry is written as .reg text and read back in the native view, where
 * Windows keeps the audio stack's data (testing/native_view.h), as the library reads it.
 *
 * On Windows it is a DLL of its own (ostrel_c_machine.dll) with C names and the C calling
 * convention, so that a C program built with another C runtime than the fixture's uses it without
 * sharing anything of that runtime, as it uses ostrel.dll.
 */
#ifndef OSTREL_TESTING_C_MACHINE_H
#define OSTREL_TESTING_C_MACHINE_H

#include <stddef.h>

#if defined(_WIN32)
#  if defined(C_MACHINE_BUILDING)
#    define C_MACHINE_API __declspec(dllexport)
#  else
#    define C_MACHINE_API __declspec(dllimport)
#  endif
#  define C_MACHINE_CALL __cdecl
#else
#  define C_MACHINE_API __attribute__((visibility("default")))
#  define C_MACHINE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct c_machine c_machine;

/* A fresh machine, with COM initialised on the calling thread as a host has it. One at a time. */
C_MACHINE_API c_machine* C_MACHINE_CALL c_machine_create(void);

/* Ends the machine (and COM on the calling thread). 1 when it ended clean: nothing left open
 * that the platform can count, and on the model no call met that the model does not implement;
 * otherwise 0, with the reasons on stderr. */
C_MACHINE_API int C_MACHINE_CALL c_machine_release(c_machine* machine);

/* 1 on the model, 0 on Windows. */
C_MACHINE_API int C_MACHINE_CALL c_machine_is_model(void);

/* Applies .reg text ("Windows Registry Editor Version 5.00" and what follows). 1 on success. */
C_MACHINE_API int C_MACHINE_CALL c_machine_load_reg(c_machine* machine, const char* text);

/* Adds an active render endpoint `guid` (in braces), whose device id is
 * "{0.0.0.00000000}." followed by the GUID; `notify` announces its arrival. */
C_MACHINE_API void C_MACHINE_CALL c_machine_add_render_endpoint(c_machine* machine, const char* guid,
                                                                int notify);

/* Makes `device_id` the default render endpoint of `role` (0 console, 1 multimedia,
 * 2 communications), or of all three for -1, with the notifications. 1 on success. */
C_MACHINE_API int C_MACHINE_CALL c_machine_set_default_render_endpoint(c_machine* machine, int role,
                                                                       const char* device_id);

/* Waits, bounded, until every notification queued so far has been delivered. 1 on success. */
C_MACHINE_API int C_MACHINE_CALL c_machine_wait_for_notifications(c_machine* machine);

/* Makes the n-th call from now (every call for 0) of the audio service's `method`
 * ("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", ...) fail with E_FAIL. */
C_MACHINE_API int C_MACHINE_CALL c_machine_fail_audio_method(c_machine* machine, const char* method,
                                                             int n);

/* How many notification clients are registered with the audio service now. */
C_MACHINE_API int C_MACHINE_CALL c_machine_registered_clients(c_machine* machine);

/* The APO component describes one endpoint, with APO settings path `registry_path` and a
 * headset plugged in or not; the second changes that endpoint's headset state. */
C_MACHINE_API void C_MACHINE_CALL c_machine_set_apo_endpoint(c_machine* machine,
                                                             const char* registry_path, int headset);
C_MACHINE_API void C_MACHINE_CALL c_machine_set_apo_headset(c_machine* machine, int headset);

/* A file, its folders made as needed (removed again with the machine on Windows). 1 on success. */
C_MACHINE_API int C_MACHINE_CALL c_machine_add_file(c_machine* machine, const char* path);

/* The common application data folder, without trailing separator. 1 when it fits `size`. */
C_MACHINE_API int C_MACHINE_CALL c_machine_common_app_data(c_machine* machine, char* buffer,
                                                           size_t size);

/* The string value `name` of HKEY_LOCAL_MACHINE\`key`, non-ASCII characters as '?'. 1 when it
 * is a string and fits `size`. */
C_MACHINE_API int C_MACHINE_CALL c_machine_read_string(c_machine* machine, const char* key,
                                                       const char* name, char* buffer, size_t size);

/* The DWORD value `name` of HKEY_LOCAL_MACHINE\`key`. 1 when it reads. */
C_MACHINE_API int C_MACHINE_CALL c_machine_read_dword(c_machine* machine, const char* key,
                                                      const char* name, unsigned long* value);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_TESTING_C_MACHINE_H */
