#include "version.h"

#include <cstdio>
#include <vector>

#include "ostrel/ostrel_c.h"
#include "printer.h"
#include "text.h"

namespace ostrel_monitor {
namespace {

std::string Dotted(std::initializer_list<unsigned long> parts) {
  std::string text;
  for (unsigned long part : parts) text += (text.empty() ? "" : ".") + std::to_string(part);
  return text;
}

// OSTREL_MAKE_VERSION's number as "major.minor.patch".
std::string FromVersionNumber(int number) {
  if (number < 0) return "unknown (" + std::to_string(number) + ")";
  return Dotted({static_cast<unsigned long>(number / 1000000), static_cast<unsigned long>(number / 1000 % 1000),
                 static_cast<unsigned long>(number % 1000)});
}

// Whether VerifyVersionInfoW confirms the fields of `wanted` that `fields` names, each compared
// with `condition` (the service pack always "at least").
bool Confirms(DWORD fields, BYTE condition, DWORD major, DWORD minor, DWORD build = 0, WORD service_pack = 0) {
  OSVERSIONINFOEXW wanted = {};
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.dwMajorVersion = major;
  wanted.dwMinorVersion = minor;
  wanted.dwBuildNumber = build;
  wanted.wServicePackMajor = service_pack;
  DWORDLONG mask = 0;
  if (fields & VER_MAJORVERSION) mask = VerSetConditionMask(mask, VER_MAJORVERSION, condition);
  if (fields & VER_MINORVERSION) mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
  if (fields & VER_BUILDNUMBER) mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  if (fields & VER_SERVICEPACKMAJOR) mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&wanted, fields, mask) != FALSE;
}

// The version that VerifyVersionInfoW confirms to this process, found by asking it: what the
// library's own version test sees, which on Windows 8.1 and later depends on the host's manifest
// rather than on the system.
std::string ToldVersion(bool* windows61) {
  // The library's test: exactly 6.1, any service pack.
  *windows61 = Confirms(VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, VER_EQUAL,
                        6, 1);
  DWORD major = 0;
  for (DWORD each = 3; each <= 40 && major == 0; ++each)
    if (Confirms(VER_MAJORVERSION, VER_EQUAL, each, 0)) major = each;
  if (major == 0) return "unknown";
  DWORD minor = 0;
  bool found = false;
  for (DWORD each = 0; each <= 20 && !found; ++each)
    if (Confirms(VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, major, each)) {
      minor = each;
      found = true;
    }
  if (!found) return std::to_string(major);
  // The largest build that is "at least" confirmed.
  DWORD low = 0, high = 1u << 24;
  while (low < high) {
    const DWORD middle = low + (high - low + 1) / 2;
    if (Confirms(VER_BUILDNUMBER, VER_EQUAL, 0, 0, middle)) low = middle;
    else high = middle - 1;
  }
  std::string told = Dotted({major, minor, low});
  WORD service_pack = 0;
  while (service_pack < 20 &&
         Confirms(VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, VER_EQUAL, major, minor, 0,
                  static_cast<WORD>(service_pack + 1)))
    ++service_pack;
  if (service_pack > 0) told += " service pack " + std::to_string(service_pack);
  return told;
}

#ifdef _WIN32

std::string WindowsName(DWORD major, DWORD minor, DWORD build) {
  if (major == 10 && minor == 0) return build >= 22000 ? "Windows 11" : "Windows 10";
  if (major == 6 && minor == 3) return "Windows 8.1";
  if (major == 6 && minor == 2) return "Windows 8";
  if (major == 6 && minor == 1) return "Windows 7";
  if (major == 6 && minor == 0) return "Windows Vista";
  if (major == 5 && minor == 1) return "Windows XP";
  return std::string();
}

template <typename Function>
Function Export(const wchar_t* module, const char* name) {
  const HMODULE loaded = GetModuleHandleW(module);
  return loaded ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(loaded, name))) : nullptr;
}

// The loaded ostrel.dll: its path and the fixed part of its version resource.
void ReadLibraryFile(VersionReport* report) {
  const HMODULE library = GetModuleHandleW(L"ostrel.dll");
  if (!library) return;
  std::vector<WCHAR> path(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD chars = GetModuleFileNameW(library, path.data(), static_cast<DWORD>(path.size()));
    if (chars == 0) return;
    if (chars < path.size()) {
      report->library_file = Narrow(String(path.data(), chars));
      break;
    }
    path.resize(path.size() * 2);
  }
  const String file(path.data());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return;
  std::vector<BYTE> block(size);
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &fixed, &length) || !fixed || length < sizeof(VS_FIXEDFILEINFO))
    return;
  const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  report->has_resource = true;
  report->file_version = Dotted({HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                                 HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)});
  report->product_version = Dotted({HIWORD(info->dwProductVersionMS), LOWORD(info->dwProductVersionMS),
                                    HIWORD(info->dwProductVersionLS), LOWORD(info->dwProductVersionLS)});
}

// The system's own version: RtlGetVersion tells it whatever the process's manifest says, where
// GetVersionEx and VerifyVersionInfo answer 6.2 to a program not declared for later versions.
void ReadWindowsVersion(VersionReport* report) {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  const auto get_version = Export<RtlGetVersionFunction>(L"ntdll.dll", "RtlGetVersion");
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!get_version || get_version(&version) != 0) return;
  report->windows = Dotted({version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber});
  report->windows_name = WindowsName(version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
  if (version.wServicePackMajor > 0) report->service_pack = "Service Pack " + std::to_string(version.wServicePackMajor);
  using WineVersionFunction = const char*(CDECL*)();
  if (const auto wine = Export<WineVersionFunction>(L"ntdll.dll", "wine_get_version"))
    report->windows_name += (report->windows_name.empty() ? "" : ", ") + std::string("under Wine ") + wine();
}

#endif

}  // namespace

VersionReport ReadVersion() {
  VersionReport report;
  report.headers = Dotted({OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH});
  report.library = FromVersionNumber(ostrel_version());
  report.told = ToldVersion(&report.windows61);
  BOOL wow64 = FALSE;
  report.wow64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
#ifdef _WIN32
  report.bits = static_cast<int>(sizeof(void*) * 8);
  ReadLibraryFile(&report);
  ReadWindowsVersion(&report);
#else
  // The model runs the library as the product's DLL: a 32-bit process, on 64-bit Windows unless
  // the machine kind says otherwise; its version is the one it confirms.
  report.model = true;
  report.bits = 32;
  report.windows = report.told;
#endif
  return report;
}

std::string VersionText(const VersionReport& report) {
  std::string text = "ostrel-monitor: built with the library's headers " + report.headers + "\n";
  text += "library: " + report.library + " (ostrel_version() of the loaded library)\n";
  if (report.model) {
    text += "library file: the model's build, which has no version resource\n";
  } else if (report.library_file.empty()) {
    text += "library file: ostrel.dll is not loaded by that name\n";
  } else {
    text += "library file: " + report.library_file + "\n";
    text += "library file version: " +
            (report.has_resource ? report.file_version + " (product version " + report.product_version + ")"
                                 : std::string("none: the file has no version resource")) +
            "\n";
  }
  std::string windows = report.model ? "the model of Windows, as " + report.windows : report.windows;
  if (windows.empty()) windows = "unknown";
  if (!report.windows_name.empty()) windows += " (" + report.windows_name + ")";
  if (!report.service_pack.empty()) windows += ", " + report.service_pack;
  text += "windows: " + windows + "\n";
  text += "windows to this process: " + report.told + " (VerifyVersionInfoW); exactly 6.1 for the preset files: " +
          (report.windows61 ? "yes, no \"_81\" variant" : "no") + "\n";
  text += "process: " + std::to_string(report.bits) + "-bit" +
          (report.wow64 ? ", under WOW64 on 64-bit Windows: the audio data are read from the 64-bit registry view"
                        : report.bits == 64 ? " on 64-bit Windows: one registry view for the audio data"
                                            : " on 32-bit Windows: one registry view for the audio data") +
          "\n";
  return text;
}

std::string VersionJson(const VersionReport& report) {
  auto text = [](const std::string& value) { return value.empty() ? std::string("null") : JsonText(value); };
  std::string json = "{\"headers\":" + text(report.headers) + ",\"library\":" + text(report.library);
  json += ",\"library_file\":" + text(report.library_file);
  json += ",\"file_version\":" + text(report.has_resource ? report.file_version : std::string());
  json += ",\"product_version\":" + text(report.has_resource ? report.product_version : std::string());
  json += ",\"windows\":" + text(report.windows) + ",\"windows_name\":" + text(report.windows_name);
  json += ",\"service_pack\":" + text(report.service_pack) + ",\"windows_to_process\":" + text(report.told);
  json += std::string(",\"windows_61\":") + (report.windows61 ? "true" : "false");
  json += ",\"bits\":" + std::to_string(report.bits) + ",\"wow64\":" + (report.wow64 ? "true" : "false");
  json += std::string(",\"model\":") + (report.model ? "true" : "false") + "}\n";
  return json;
}

}  // namespace ostrel_monitor
