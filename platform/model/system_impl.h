// What the model's two machine parts share: system.cpp (the machine's state and its reset, the
// operating-system version, the environment, the shell folder) and files.cpp (the file system
// and version resources). One machine under one lock, and the path rules, each defined once.
// Private to those two files.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/internal.h"

namespace model::internal {

// ---- The machine (system.cpp) --------------------------------------------------------------

struct VersionResource {
  DWORD product_ms = 0;
  DWORD product_ls = 0;
  DWORD file_ms = 0;
  DWORD file_ls = 0;
};

struct FileEntry {
  bool folder = false;
  std::optional<VersionResource> version;
};

// A folder's entry.
inline const FileEntry kFolder{true, std::nullopt};

struct OsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
};

extern const wstring kDefaultCommonAppData;
// As GetSystemWindowsDirectoryW and GetSystemDirectoryW spell them.
extern const wstring kWindowsFolder;
extern const wstring kSystemFolder;

struct Machine {
  OsVersion os;
  wstring common_app_data = kDefaultCommonAppData;
  wstring current_directory = kSystemFolder;  // a full path as FullPath gives it
  wstring application_folder = u"C:\\Program Files\\Host";  // where the process's program lies
  std::vector<std::pair<wstring, wstring>> environment;
  std::map<wstring, FileEntry> files;  // by canonical path
  Machine();
};

struct System {
  std::mutex mutex;
  Machine machine;
};

// The one machine; its lock guards all of it.
System& GetSystem();

// Text for the model's complaints; non-ASCII shown as '?'.
std::string Narrow(const wstring& text);

// The environment variable `name` (compared without regard to case), or null.
const wstring* FindVariable(const Machine& machine, const wstring& name);

// ---- Paths (files.cpp) ---------------------------------------------------------------------

bool IsSeparator(WCHAR c);
bool IsDriveLetter(WCHAR c);

// A full path the way the Win32 path rules make one, letter case kept; ERROR_SUCCESS or the
// error that the file functions report for such a name (files.cpp says the rules).
DWORD FullPath(const wstring& path, const wstring& current_directory, wstring* full);

// Names the way Windows compares them: the full path in upper case, without a trailing separator
// ("X:\SEG\SEG", the root of a drive "X:\"). `ends_in_separator` tells whether the given text
// ended in a separator.
DWORD Canonicalize(const wstring& path, const wstring& current_directory, wstring* canonical,
                   bool* ends_in_separator = nullptr);

// Looks a path up as the process's own file functions see it. Returns the entry, or null with
// the error that Windows reports for the name: ERROR_FILE_NOT_FOUND when its folder exists,
// ERROR_PATH_NOT_FOUND when it does not.
const FileEntry* Find(const Machine& machine, const wstring& path, DWORD* error,
                      bool* ends_in_separator = nullptr);

// Puts an entry at `canonical` (or at `path`, canonicalized) and folders at all its ancestors.
// A file in the way of a folder (or a folder where a file is to go) is a mistake in the
// machine's description, reported as unsupported with `caller`'s name; false then.
bool Place(Machine& machine, const wstring& canonical, const FileEntry& entry, const char* caller);
bool PlacePath(Machine& machine, const wstring& path, const FileEntry& entry, const char* caller);

}  // namespace model::internal
