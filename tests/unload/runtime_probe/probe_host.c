/*
 * Loads the probe DLL named on the command line, calls probe_run and frees it, once and then
 * `cycles` times (200 by default), and prints how many handles the process gained over the
 * later cycles, by kind. Handles are found by asking about each handle value, since Wine 8's
 * GetProcessHandleCount answers 0.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int(__cdecl* run_function)(void);
typedef LONG(WINAPI* query_object_function)(HANDLE, int, PVOID, ULONG, PULONG);

#define HANDLE_VALUES 65536
static unsigned char g_Held[HANDLE_VALUES];

static int cycle(const wchar_t* dll) {
  HMODULE module = LoadLibraryW(dll);
  run_function run;
  int ran;
  if (!module) return 0;
  run = (run_function)(void*)GetProcAddress(module, "probe_run");
  ran = run && run() == 1;
  FreeLibrary(module);
  return ran && GetModuleHandleW(dll) == NULL;
}

int wmain(int argc, wchar_t** argv) {
  query_object_function query =
      (query_object_function)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  int cycles = argc > 2 ? _wtoi(argv[2]) : 200;
  long gained = 0;
  int i;
  if (argc < 2 || !cycle(argv[1])) {
    printf("%ls: the first cycle failed\n", argc > 1 ? argv[1] : L"(no DLL)");
    return 1;
  }
  for (i = 1; i < HANDLE_VALUES; ++i) {
    DWORD flags;
    g_Held[i] = GetHandleInformation((HANDLE)(ULONG_PTR)(i * 4), &flags) != 0;
  }
  for (i = 0; i < cycles; ++i) {
    if (!cycle(argv[1])) {
      printf("%ls: cycle %d failed (the call, or the DLL stayed loaded)\n", argv[1], i + 2);
      return 1;
    }
  }
  printf("%ls: %d cycles:", argv[1], cycles);
  {
    char kinds[8][32];
    int counts[8];
    int known = 0;
    int k;
    for (i = 1; i < HANDLE_VALUES; ++i) {
      DWORD flags;
      union {
        struct {
          USHORT length;
          USHORT capacity;
          WCHAR* text;
        } name;
        unsigned char bytes[1024];
      } info;
      char kind[32] = "?";
      if (g_Held[i] || !GetHandleInformation((HANDLE)(ULONG_PTR)(i * 4), &flags)) continue;
      ++gained;
      if (query && query((HANDLE)(ULONG_PTR)(i * 4), 2, &info, sizeof info, NULL) == 0) {
        int c;
        for (c = 0; c < info.name.length / 2 && c < 31; ++c) kind[c] = (char)info.name.text[c];
        kind[c] = 0;
      }
      for (k = 0; k < known && strcmp(kinds[k], kind) != 0; ++k) {
      }
      if (k == known && known < 8) {
        strcpy(kinds[known], kind);
        counts[known++] = 0;
      }
      if (k < known) ++counts[k];
    }
    printf(" %+ld handles", gained);
    for (k = 0; k < known; ++k) printf(", %d %s", counts[k], kinds[k]);
    printf("\n");
  }
  return 0;
}
