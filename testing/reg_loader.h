// Loads .reg text, the format that regedit imports and exports, into the registry through the
// Win32 API, so that a test sets a machine up the same way on the model and on Windows.
//
// Accepted: the "REGEDIT4" and "Windows Registry Editor Version 5.00" headers; UTF-8 (with or
// without BOM) or UTF-16LE with BOM; CRLF or LF. Keys under HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT (or HKLM, HKCR); [-key] deletes a tree; "name"="text", @= for the default
// value, dword:, hex:, hex(N): for any type N, "name"=- to delete; hex lists continue over lines
// ending in a backslash; lines starting with ';' are comments.
//
// Names as Windows takes them: a key or value name with a NUL in it, a key name of more than 255
// characters, a value name of more than 16 383 and a key more than 512 levels below its root are
// errors of their line. Error messages quote the file's text cut to a readable length, control
// characters escaped.
//
// The whole text is parsed before anything is written, so a malformed file changes nothing.
// Writes go to the native (64-bit) registry view, the one that regedit on 64-bit Windows shows and
// exports: a 32-bit process's redirected keys appear there under WOW6432Node, as in an export.
#pragma once

#include <string>

#include "platform/win32.h"

namespace ostrel_testing {

struct RegLoadError {
  std::string source;
  int line = 0;  // 1-based; 0 when the error is about the whole file
  std::string message;
};

// Returns true on success. A malformed text fills `error` and has changed nothing. A Win32 call
// that fails while the text is applied also fills `error`, naming the line that asked for it;
// what the lines before it wrote stays written.
bool LoadRegText(const std::string& bytes, const std::string& source_name, RegLoadError* error);
bool LoadRegFile(const std::string& path, RegLoadError* error);

// "file.reg:12: message", or "file.reg: message" for an error about the whole file.
std::string FormatRegLoadError(const RegLoadError& error);

}  // namespace ostrel_testing
