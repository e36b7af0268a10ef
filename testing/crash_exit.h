/*
 * For the test programs of the Windows build: an unhandled exception on any thread ends the
 * process at once with a failing exit status and a line on stderr. Under Wine the default
 * handling brings in Wine's debugger, which may end a crashed process with an exit status of 0,
 * so that a crash would pass for a success. C and C++ alike; nothing off Windows.
 */
#ifndef OSTREL_TESTING_CRASH_EXIT_H
#define OSTREL_TESTING_CRASH_EXIT_H

#ifdef _WIN32
#include <stdio.h>
#include <windows.h>

static LONG WINAPI ostrel_crash_exit_filter(EXCEPTION_POINTERS* exception) {
  DWORD code = exception && exception->ExceptionRecord ? exception->ExceptionRecord->ExceptionCode : 0;
  fprintf(stderr, "unhandled exception 0x%08lX on thread %lu: the process ends\n", (unsigned long)code,
          (unsigned long)GetCurrentThreadId());
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), code ? (UINT)code : 3u);
  return EXCEPTION_EXECUTE_HANDLER;
}

static void ostrel_exit_on_crash(void) { SetUnhandledExceptionFilter(ostrel_crash_exit_filter); }
#else
static void ostrel_exit_on_crash(void) {}
#endif

#endif /* OSTREL_TESTING_CRASH_EXIT_H */
