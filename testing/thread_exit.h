/*
 * For the test programs of the Windows build: a program ends only once the threads of its own
 * code have ended, as a host must end what it started before it exits. Under Wine a thread that
 * starts or ends while the process exits can crash Wine's own Unix process after the program has
 * done its work (seen here as "Segmentation fault" after a passing result: about 2 in 100 exits
 * at a load of 100 when four threads end as main returns, none when every thread has long been
 * blocked in a wait). Threads of Wine's own DLLs that live for the whole process (its sound
 * driver's, say) are not the program's to end and are left alone.
 *
 * A thread counts as the program's when it started in a module that lies in the program's own
 * folder: the test program, the library, the fake COM servers. C and C++ alike; nothing off
 * Windows.
 */
#ifndef OSTREL_TESTING_THREAD_EXIT_H
#define OSTREL_TESTING_THREAD_EXIT_H

#ifdef _WIN32
#include <stdio.h>
#include <windows.h>
#include <tlhelp32.h>

/* The folder of the running program, with its trailing separator, into `folder`; its length, or
 * 0 when it cannot be had. */
static size_t ostrel_program_folder(wchar_t* folder, DWORD chars) {
  DWORD length = GetModuleFileNameW(NULL, folder, chars);
  if (length == 0 || length >= chars) return 0;
  while (length > 0 && folder[length - 1] != L'\\' && folder[length - 1] != L'/') --length;
  folder[length] = 0;
  return length;
}

/* Whether the thread started in a module of the program's own folder. Code of the program's own
 * lies in those modules only; a thread that started anywhere else (Wine starts some of its own in
 * memory that no module holds) is Wine's. When `report` is given and the thread is the
 * program's, it is named there with where it started. */
static int ostrel_thread_is_programs(DWORD thread_id, const wchar_t* folder, size_t folder_chars,
                                     FILE* report) {
  typedef LONG(WINAPI * QueryThread)(HANDLE, int, PVOID, ULONG, PULONG);
  /* ThreadQuerySetWin32StartAddress: the address the thread was started at. */
  const int kStartAddress = 9;
  QueryThread query = (QueryThread)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                        "NtQueryInformationThread");
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id);
  void* start = NULL;
  HMODULE module = NULL;
  wchar_t path[MAX_PATH];
  DWORD length = 0;
  int programs = 0;
  if (thread == NULL) return 0; /* it has ended meanwhile */
  if (query && query(thread, kStartAddress, &start, sizeof start, NULL) == 0 && start &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         (LPCWSTR)start, &module))
    length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length > folder_chars && length < MAX_PATH) {
    DWORD at;
    programs = CompareStringOrdinal(path, (int)folder_chars, folder, (int)folder_chars, TRUE) == CSTR_EQUAL;
    for (at = (DWORD)folder_chars; programs && at < length; ++at)
      if (path[at] == L'\\' || path[at] == L'/') programs = 0; /* a module of a folder below */
  }
  if (programs && report)
    fprintf(report, "  thread %lu, started in %ls at +0x%lx\n", (unsigned long)thread_id, path + folder_chars,
            (unsigned long)((const char*)start - (const char*)module));
  CloseHandle(thread);
  return programs;
}

/* The program's threads other than the calling one, now; -1 when they cannot be listed. When
 * `report` is given, each is named there. */
static int ostrel_programs_other_threads(FILE* report) {
  wchar_t folder[MAX_PATH];
  const size_t folder_chars = ostrel_program_folder(folder, MAX_PATH);
  const DWORD self = GetCurrentThreadId();
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry;
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof entry;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
      if (ostrel_thread_is_programs(entry.th32ThreadID, folder, folder_chars, report)) ++count;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

/* Waits up to `timeout_ms` for the program's other threads to end. Returns 0 once none is left;
 * otherwise names those left on stderr and returns their count. */
static int ostrel_await_programs_threads(DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  int left;
  while ((left = ostrel_programs_other_threads(NULL)) != 0 && GetTickCount() - start < timeout_ms) Sleep(10);
  if (left == 0) return 0;
  fprintf(stderr, "the program left %d thread(s) of its own running at its end:\n", left);
  ostrel_programs_other_threads(stderr);
  fflush(stderr);
  return left;
}
#endif

#endif /* OSTREL_TESTING_THREAD_EXIT_H */
