// A stand-in for the APO component's server file. The library only reads the server file's
// version resource and never loads it, so the DLL needs no code of its own: what matters is the
// version resource linked into it (see version.rc).
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
