#include "files.h"

#include <cerrno>
#include <cstring>

#include "text.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ostrel_monitor {
namespace {

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

#ifdef _WIN32
std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }
#endif

}  // namespace

std::FILE* OpenForWriting(const std::string& path) {
#ifdef _WIN32
  return _wfopen(reinterpret_cast<const wchar_t*>(Widen(path).c_str()), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* problem) {
  std::FILE* file = OpenForWriting(path);
  if (!file) {
    *problem = path + ": cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    *problem = path + ": cannot be written (" + std::strerror(written ? errno : error) + ")";
    return false;
  }
  return true;
}

bool MakeFolders(const std::string& path, std::string* problem) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && !IsSeparator(path[end])) continue;
    const std::string folder = path.substr(0, end);
    // A drive ("C:") is there or not; it is not made.
    if (folder.size() == 2 && folder[1] == ':') continue;
#ifdef _WIN32
    const String wide = Widen(folder);
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      const DWORD attributes = GetFileAttributesW(wide.c_str());
      if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
          !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *problem = folder + ": cannot be made a folder (" + ErrorText(error) + ")";
        return false;
      }
    }
#else
    if (mkdir(folder.c_str(), 0777) != 0) {
      const int error = errno;
      struct stat status;
      if (error != EEXIST || stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *problem = folder + ": cannot be made a folder (" + std::strerror(error) + ")";
        return false;
      }
    }
#endif
  }
  return true;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return IsSeparator(folder.back()) ? folder + name : folder +
#ifdef _WIN32
                                                          "\\" +
#else
                                                          "/" +
#endif
                                                          name;
}

}  // namespace ostrel_monitor
