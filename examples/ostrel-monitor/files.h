// The monitor's own files (the recording, the bundle), on the file system the monitor runs on:
// paths are UTF-8, as the monitor takes them from its command line.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel_monitor {

// The file at `path`, created or emptied, with `bytes` in it. False with the problem otherwise.
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* problem);
// Opens `path` for writing (created or emptied); null when it cannot.
std::FILE* OpenForWriting(const std::string& path);
// The folder and the folders above it, where missing. False with the problem otherwise.
bool MakeFolders(const std::string& path, std::string* problem);
// `folder` and `name` with one separator between them.
std::string InFolder(const std::string& folder, const std::string& name);

}  // namespace ostrel_monitor
