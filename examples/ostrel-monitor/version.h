// What --version tells: which library the monitor loaded, on which Windows, in which kind of
// process, and so from which registry view the audio data are read.
#pragma once

#include <string>

namespace ostrel_monitor {

struct VersionReport {
  std::string headers;          // the library's headers the monitor was built with, "0.1.0"
  std::string library;          // what the loaded library's ostrel_version() answers, "0.1.0"
  std::string library_file;     // the loaded DLL's path (Windows); empty on the model
  bool has_resource = false;    // whether that file carries a version resource
  std::string file_version;     // its fixed file version, "0.1.0.0"
  std::string product_version;  // its fixed product version
  std::string windows;          // the system's own version, "6.1.7601" (Windows: RtlGetVersion)
  std::string windows_name;     // "Windows 7", "Windows 10", ...; empty when not known
  std::string service_pack;     // "Service Pack 1", or empty
  std::string told;             // the version VerifyVersionInfoW confirms to this process, "6.1.7601"
  bool windows61 = false;       // whether it confirms exactly 6.1, as the preset files' variant test asks
  int bits = 32;                // the process's bitness
  bool wow64 = false;           // a 32-bit process on 64-bit Windows
  bool model = false;           // the model of Windows, not Windows
};

// Reads all of it from the running process and system.
VersionReport ReadVersion();

// As --version prints it: lines of "name: value", or one JSON object on one line.
std::string VersionText(const VersionReport& report);
std::string VersionJson(const VersionReport& report);

}  // namespace ostrel_monitor
