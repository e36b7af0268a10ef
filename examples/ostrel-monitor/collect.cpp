#include "collect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "export.h"
#include "files.h"
#include "host.h"
#include "listing.h"
#include "report.h"
#include "version.h"
#include "zip.h"

namespace ostrel_monitor {
namespace {

// On Windows the bundle's run watches the machine this long unless --duration says otherwise;
// on the model the scenario's own length.
constexpr int64_t kDefaultRunMs = 30000;
// The report keeps at most this many of the run's lines; run.jsonl has them all.
constexpr size_t kMostReportLines = 200000;

std::string SecondsText(int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%03lld s", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

std::string ReadBack(const std::string& path) {
  std::string bytes;
#ifdef _WIN32
  std::FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(Widen(path).c_str()), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) return bytes;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

// The folder's own name, for the entries inside the zip.
std::string LastName(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name.empty() || name.back() == ':' ? std::string("bundle") : name;
}

}  // namespace

int Collect(const Options& options, const std::function<int(const Options&, Printer&)>& run) {
  const std::string& folder = options.collect;
  std::string problem;
  if (!MakeFolders(folder, &problem)) return Refuse(problem);
  std::vector<ZipEntry> files;
  auto write = [&](const char* name, const std::string& bytes) {
    if (!WriteWholeFile(InFolder(folder, name), bytes, &problem)) return false;
    files.push_back({LastName(folder) + "/" + name, bytes});
    return true;
  };

  // The machine as it is before the run: the listing first (on Windows, Wine writes its endpoint
  // keys when they are first listed), then the keys, the versions.
  const std::vector<ListedEndpoint> endpoints = ListEndpoints();
  const VersionReport version = ReadVersion();
  const std::string version_text = VersionText(version);
  if (!write("machine.reg", ExportAudioKeys()) || !write("endpoints.txt", ListingText(endpoints)) ||
      !write("endpoints.json", ListingJson(endpoints)) || !write("version.txt", version_text))
    return Refuse(problem);

  Options run_options = options;
  run_options.collect.clear();
  run_options.json = true;
  run_options.trace = true;
  run_options.record = InFolder(folder, "recording.scenario");
#ifdef _WIN32
  if (run_options.duration_ms < 0) run_options.duration_ms = kDefaultRunMs;
#else
  (void)kDefaultRunMs;
#endif
  const std::string run_path = InFolder(folder, "run.jsonl");
  std::FILE* run_file = OpenForWriting(run_path);
  if (!run_file) return Refuse(run_path + ": cannot be written (" + std::strerror(errno) + ")");
  std::fprintf(stdout, "ostrel-monitor: collecting into %s: a run of %s\n", folder.c_str(),
               run_options.duration_ms >= 0 ? SecondsText(run_options.duration_ms).c_str() : "the scenario's length");
  std::fflush(stdout);
  // Both live until the process ends (see LibraryObserver): threads that nobody waits for may
  // still print after the run, into nothing once the printer is detached.
  static Printer* const printer = new Printer(run_file, true);
  printer->Keep(kMostReportLines);
  static LibraryObserver* const observer = new LibraryObserver(*printer, true);
  (void)observer;
  const int status = run(run_options, *printer);
  printer->Detach();
  std::fclose(run_file);
  files.push_back({LastName(folder) + "/run.jsonl", ReadBack(run_path)});
  const std::string recording = ReadBack(run_options.record);
  files.push_back({LastName(folder) + "/recording.scenario", recording});

  ReportInput report;
  report.version = version_text;
  report.endpoints = endpoints;
  report.entries = printer->Kept(&report.dropped);
  report.recording = recording;
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char created[64];
  std::strftime(created, sizeof(created), "%Y-%m-%d %H:%M:%S", &local);
  report.created = created;
  report.about = std::string("ostrel-monitor --collect") + (version.model ? " on the model of Windows" : "") +
                 ": a --json --trace run of " +
                 (run_options.duration_ms >= 0 ? SecondsText(run_options.duration_ms) : std::string("the scenario's length"));
  if (!write("report.html", ReportHtml(report))) return Refuse(problem);

  std::string trimmed = folder;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const uint16_t dos_time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  const uint16_t dos_date = static_cast<uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const std::string zip = trimmed + ".zip";
  if (!WriteWholeFile(zip, ZipArchive(files, dos_time, dos_date), &problem)) return Refuse(problem);
  std::fprintf(stdout,
               "ostrel-monitor: wrote %s: machine.reg, endpoints.txt, endpoints.json, version.txt, run.jsonl, "
               "recording.scenario, report.html; and all of it in %s\n",
               folder.c_str(), zip.c_str());
  return status;
}

}  // namespace ostrel_monitor
