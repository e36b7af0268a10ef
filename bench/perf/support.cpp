/*
 * Gives the benchmarks a results table, readable figures, registry set-up, notification recording
 * and readings of the running process. A benchmark takes readings before and after the work, turns
 * the difference into text and adds rows that are held until the report is printed. The
 * notification recorders are shared between threads: each guards its state with its own mutex and
 * wakes waiters through a condition variable. Call counts exist only on the platform model; the
 * other build reads memory and library size from Windows, and context switches through Wine's view
 * of /proc. Readings that cannot be taken come back as -1, and uncounted calls as an empty set.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "bench/perf/perf.h"

#ifdef OSTREL_PLATFORM_MODEL
#  include <dirent.h>
#  include <sys/syscall.h>
#  include <unistd.h>

#  include <fstream>

#  include "platform/model/model.h"
#else
#  include <psapi.h>
#  include <tlhelp32.h>
#endif

namespace ostrel_perf {

// ---- Report ------------------------------------------------------------------------------------

void Report::AddRatio(const std::string& section, const std::string& figure, double floor,
                      double measured, double bound, std::string (*format)(double)) {
  // A floor of zero or less has no meaningful ratio, so the row shows "-" and counts as MISSED.
  // With floor 10, measured 14 and bound 1.5 the ratio is 1.40 and the verdict ok.
  const double ratio = floor > 0 ? measured / floor : 0;
  m_Rows.push_back({section, figure, format(floor), format(measured), floor > 0 ? Ratio(ratio) : "-",
                    "<= " + Ratio(bound), floor > 0 && ratio <= bound ? "ok" : "MISSED"});
}

// The verdict compares the unrounded measured value with the bound; goal_text changes only what
// the goal column says.
void Report::AddBound(const std::string& section, const std::string& figure, const std::string& floor,
                      double measured, double bound, std::string (*format)(double),
                      const std::string& goal_text) {
  m_Rows.push_back({section, figure, floor, format(measured), "",
                    goal_text.empty() ? "<= " + format(bound) : goal_text,
                    measured <= bound ? "ok" : "MISSED"});
}

// The empty verdict marks a row that is shown for information and is judged against nothing.
void Report::AddInfo(const std::string& section, const std::string& figure, const std::string& measured,
                     const std::string& floor) {
  m_Rows.push_back({section, figure, floor, measured, "", "", ""});
}

// The message goes to stderr at once, so it is seen even if the run ends before the report is
// printed. Nothing is thrown: a caller that cannot go on must return by itself.
void Report::Fail(const std::string& what) {
  m_Failures.push_back(what);
  std::fprintf(stderr, "ostrel-perf: %s\n", what.c_str());
}

// Works in two passes over the rows: the first finds the widest cell of each column, the second
// pads every cell to that width.
void Report::Print(std::FILE* out) const {
  const char* headings[] = {"section", "figure", "floor", "measured", "ratio", "goal", ""};
  size_t widths[7] = {};
  for (int i = 0; i < 7; ++i) widths[i] = std::strlen(headings[i]);
  // The pointers refer into the row itself, so they hold only while m_Rows is unchanged. Their
  // order must match the headings.
  auto fields = [](const Row& row) {
    return std::vector<const std::string*>{&row.section, &row.figure, &row.floor, &row.measured,
                                           &row.ratio, &row.goal, &row.verdict};
  };
  for (const Row& row : m_Rows) {
    auto f = fields(row);
    for (int i = 0; i < 7; ++i) widths[i] = std::max(widths[i], f[i]->size());
  }
  auto line = [&](const std::vector<const char*>& cells) {
    std::string text;
    for (int i = 0; i < 7; ++i) {
      std::string cell = cells[i];
      // Numbers read best right-aligned; words left-aligned.
      const bool right = i >= 2 && i <= 4;
      // Widths are unsigned; the min keeps the subtraction from wrapping round if a cell were
      // wider than its column.
      std::string pad(widths[i] - std::min(widths[i], cell.size()), ' ');
      text += right ? pad + cell : cell + pad;
      // Two spaces part the columns. What padding and empty cells leave at the end of the line is
      // trimmed below.
      if (i < 6) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::fprintf(out, "%s\n", text.c_str());
  };
  line({headings[0], headings[1], headings[2], headings[3], headings[4], headings[5], headings[6]});
  for (const Row& row : m_Rows) {
    auto f = fields(row);
    line({f[0]->c_str(), f[1]->c_str(), f[2]->c_str(), f[3]->c_str(), f[4]->c_str(), f[5]->c_str(),
          f[6]->c_str()});
  }
  for (const std::string& note : m_Notes) std::fprintf(out, "note: %s\n", note.c_str());
  for (const std::string& failure : m_Failures) std::fprintf(out, "FAILED: %s\n", failure.c_str());
  std::fflush(out);
}

// ---- Formatting --------------------------------------------------------------------------------

std::string Format(const char* format, ...) {
  // Longer results are cut to 511 characters plus the terminator, so this suits figures and short
  // labels rather than whole texts.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

// The unit is chosen before rounding: 1234 gives "1.23 ms", while 999.96 still gives "1000.0 us".
std::string Us(double microseconds) {
  if (std::fabs(microseconds) >= 1000) return Format("%.2f ms", microseconds / 1000);
  return Format("%.1f us", microseconds);
}

std::string Ms(double milliseconds) { return Format("%.1f ms", milliseconds); }

// Whole numbers print without decimals and averages with two: 14 gives "14", 2.5 gives "2.50".
std::string Count(double count) {
  if (count == std::floor(count) && std::fabs(count) < 1e15) return Format("%.0f", count);
  return Format("%.2f", count);
}

// The size is compared without its sign, so a shrinkage gets the same unit as a growth: 1536 gives
// "1.5 KiB" and -1536 gives "-1.5 KiB".
std::string Bytes(double bytes) {
  if (std::fabs(bytes) >= 1024.0 * 1024) return Format("%.2f MiB", bytes / (1024.0 * 1024));
  if (std::fabs(bytes) >= 1024.0) return Format("%.1f KiB", bytes / 1024.0);
  return Format("%.0f B", bytes);
}

std::string Ratio(double ratio) { return Format("%.2f", ratio); }

// Takes the nearest rank and never interpolates; p is a fraction from 0 to 1. For four samples and
// p = 0.5 the rank is 2, the lower of the two middle values. The samples come by value, so sorting
// leaves the caller's order alone.
double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  // p = 0 gives rank 0, which would index before the first sample.
  if (rank < 1) rank = 1;
  if (rank > samples.size()) rank = samples.size();
  return samples[rank - 1];
}

// ---- Names -------------------------------------------------------------------------------------

String Text(const std::string& narrow) { return String(narrow.begin(), narrow.end()); }

// Index and series fill separate fields, so machines with different series do not share endpoints:
// Guid(7, 3) is {00010003-0007-4000-8000-0000000B3E4C}. Only the low 16 bits of the series count.
String Guid(int series, int index) {
  return Text(Format("{%08X-%04X-4000-8000-0000000B3E4C}", 0x10000 + index, series & 0xFFFF));
}


// ---- Registry ----------------------------------------------------------------------------------

namespace {

// Creates (or opens) `path` under `root` in the audio stack's view; an empty owner when it fails.
Ostrel::UniqueKey CreateRawKey(HKEY root, const String& path, REGSAM access) {
  Ostrel::UniqueKey key;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access | ostrel_testing::kNativeView, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS)
    key.abandon();
  return key;
}

}  // namespace

// The root may be a key that is already open, with a path relative to it. A failed open gives an
// owner that tests false, which callers check before use.
Ostrel::UniqueKey OpenKey(HKEY root, const String& path, REGSAM access) {
  Ostrel::UniqueKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, access | ostrel_testing::kNativeView, key.put()) != ERROR_SUCCESS)
    key.abandon();
  return key;
}

bool CreateKey(const String& path) {
  return ostrel_testing::CreateKeyInView(HKEY_LOCAL_MACHINE, path, ostrel_testing::kNativeView) == ERROR_SUCCESS;
}

bool SetDword(const String& path, const String& name, DWORD value) {
  return ostrel_testing::SetDwordInView(HKEY_LOCAL_MACHINE, path, name, value, ostrel_testing::kNativeView) ==
         ERROR_SUCCESS;
}

bool SetString(const String& path, const String& name, const String& text) {
  return ostrel_testing::SetStringInView(HKEY_LOCAL_MACHINE, path, name, text, ostrel_testing::kNativeView) ==
         ERROR_SUCCESS;
}

// The one setter here that writes under HKEY_CLASSES_ROOT, for component registrations; the others
// take paths under HKEY_LOCAL_MACHINE.
bool SetClassesRootString(const String& path, const String& name, const String& text) {
  return ostrel_testing::SetStringInView(HKEY_CLASSES_ROOT, path, name, text, ostrel_testing::kNativeView) ==
         ERROR_SUCCESS;
}

bool AddFillerValues(const String& path, int count) {
  for (int i = 0; i < count; ++i) {
    // Names sort before the hardware id's and the marker's on a registry that keeps values in
    // name order (Wine's), as they come before them in creation order (Windows', the model's).
    const String name = Text(Format("{00000000-0000-0000-0000-%012d},%d", i, i));
    // Stops at the first failure and leaves the values already written in place.
    if (!SetString(path, name, TEXT("Speakers (High Definition Audio Device)"))) return false;
  }
  return true;
}

long ValueCount(const String& path) {
  const Ostrel::UniqueKey key = OpenKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE);
  if (!key) return -1;
  // Counted by enumeration: the model implements what the library calls, and this is one of them.
  long count = 0;
  // A value name has at most 16383 characters, so with its terminator every name fits and a long
  // one cannot end the count early.
  WCHAR name[16384];
  for (;; ++count) {
    // The call replaces this with the length of the name it found, so it must be set to the full
    // capacity again each time.
    DWORD chars = 16384;
    if (RegEnumValueW(key.get(), static_cast<DWORD>(count), name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
  }
  return count;
}

// Creates the key if it is missing and holds it open, so that repeated writes do not pay for an
// open and a close each.
Key::Key(const String& path, REGSAM access) : m_Key(CreateRawKey(HKEY_LOCAL_MACHINE, path, access)) {}

// Gives false, without a registry call, when the constructor could not open the key.
bool Key::SetDword(const String& name, DWORD value) const {
  return m_Key && RegSetValueExW(m_Key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value)) == ERROR_SUCCESS;
}

// ---- The host ----------------------------------------------------------------------------------

void Host::DeviceAdded(const String&) {
  std::lock_guard<std::mutex> lock(m_Lock);
  ++m_Arrivals;
  m_Changed.notify_all();
}

void Host::SpeakerTypeChangedInRegistry(const String&, FormFactor form_factor) {
  // The time is taken before the lock, so waiting for the mutex does not add to the measured
  // delay.
  const Clock::time_point now = Clock::now();
  std::function<void(FormFactor)> inside;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Times.push_back(now);
    m_Forms.push_back(form_factor);
    // The callback is copied under the lock and run after it is released, so it may call this
    // object's own methods without deadlocking on the mutex.
    inside = m_Inside;
  }
  m_Changed.notify_all();
  if (inside) inside(form_factor);
}

bool Host::WaitForChange(size_t n, Clock::time_point* when, FormFactor* form_factor,
                         std::chrono::milliseconds patience) {
  // n counts from 1 over the life of the host, so a change that came before the wait began
  // satisfies it at once. Index n - 1 is read under the same lock that the wait returns with.
  std::unique_lock<std::mutex> lock(m_Lock);
  if (!m_Changed.wait_for(lock, patience, [&] { return m_Times.size() >= n; })) return false;
  if (when) *when = m_Times[n - 1];
  if (form_factor) *form_factor = m_Forms[n - 1];
  return true;
}

// Waits for the running total of arrivals to reach n, not for n new ones.
bool Host::WaitForArrivals(long n, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, patience, [&] { return m_Arrivals >= n; });
}

size_t Host::Changes() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Times.size();
}

// A notification that has already copied the earlier callback may still run it after this returns.
void Host::SetInside(std::function<void(FormFactor)> inside) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Inside = std::move(inside);
}

// The listener is registered in the body, after the prefix is set, because a trace from another
// thread may arrive straight away.
TraceCounter::TraceCounter(String prefix) : m_Prefix(std::move(prefix)) {
  Ostrel::SetTraceListener(&TraceCounter::Receive, this);
}

// Hands over a null listener and not the one that was set before, so an enclosing counter is not
// put back.
TraceCounter::~TraceCounter() { Ostrel::SetTraceListener(nullptr, nullptr); }

long TraceCounter::Count() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Count;
}

bool TraceCounter::WaitFor(long n, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, patience, [&] { return m_Count >= n; });
}

// Static because the listener is a plain function, with the counter passed as context. The prefix
// is compared outside the lock, as it is not changed after construction; a text shorter than the
// prefix does not match.
void TraceCounter::Receive(const String& text, void* context) {
  auto* self = static_cast<TraceCounter*>(context);
  if (text.compare(0, self->m_Prefix.size(), self->m_Prefix) != 0) return;
  std::lock_guard<std::mutex> lock(self->m_Lock);
  ++self->m_Count;
  self->m_Changed.notify_all();
}

void SleepFor(double milliseconds) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds));
}

// ---- Counters ----------------------------------------------------------------------------------

long CallCounts::Of(const std::string& name) const {
  // A function that was not called has no entry and counts as 0, which Difference relies on for
  // names that first appear in the later snapshot.
  auto found = by_name.find(name);
  return found == by_name.end() ? 0 : found->second;
}

// Registry functions are told by their names, which begin with "Reg", such as RegOpenKeyExW.
long CallCounts::Registry() const {
  long total = 0;
  for (const auto& entry : by_name)
    if (entry.first.compare(0, 3, "Reg") == 0) total += entry.second;
  return total;
}

// Dividing by `per` turns a total into a share: 640 calls over 32 endpoints print as 20.
std::string CallCounts::RegistryDetail(double per) const {
  std::string text;
  for (const auto& entry : by_name) {
    if (entry.first.compare(0, 3, "Reg") != 0 || entry.second == 0) continue;
    if (!text.empty()) text += ", ";
    text += entry.first + " " + Count(static_cast<double>(entry.second) / per);
  }
  return text.empty() ? "none" : text;
}

#ifdef OSTREL_PLATFORM_MODEL

bool CountsCalls() { return true; }

CallCounts SnapshotCalls() {
  CallCounts counts;
  for (const std::string& name : model::CalledFunctions()) counts.by_name[name] = model::CallCount(name.c_str());
  return counts;
}

#else

bool CountsCalls() { return false; }
// An empty set makes every difference empty too, so callers ask CountsCalls before they report a
// count.
CallCounts SnapshotCalls() { return CallCounts(); }

#endif

// Keeps only the names whose count changed; a name found only in `earlier` is left out.
CallCounts Difference(const CallCounts& later, const CallCounts& earlier) {
  CallCounts difference;
  for (const auto& entry : later.by_name) {
    const long delta = entry.second - earlier.Of(entry.first);
    if (delta != 0) difference.by_name[entry.first] = delta;
  }
  return difference;
}

namespace {

// The two context-switch counts in the text of one /proc/<pid>/task/<tid>/status file.
long long SwitchesIn(const std::string& status) {
  long long total = 0;
  // The newline in front matters: "voluntary_ctxt_switches:" is also the end of
  // "nonvoluntary_ctxt_switches:", and without it the first search could hit the wrong line.
  // Callers put a newline before the text so that its first line can match as well.
  for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
    size_t at = status.find(std::string("\n") + field);
    if (at == std::string::npos) return -1;
    // Steps over the newline and the field name; strtoll skips the white space before the number.
    total += std::strtoll(status.c_str() + at + 1 + std::strlen(field), nullptr, 10);
  }
  return total;
}

}  // namespace

#ifdef OSTREL_PLATFORM_MODEL

// Sums over the threads alive now. A thread that ends takes its count with it, so the total can
// fall between two readings.
long long ContextSwitches() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  long long total = 0;
  // The measuring thread's own switches are left out: its reading of these files is what it would
  // count.
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || self == entry->d_name) continue;
    std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const long long switches = SwitchesIn("\n" + status);
    if (switches >= 0) total += switches;  // a thread that ended meanwhile counts no more
  }
  closedir(tasks);
  return total;
}

long long CommittedBytes() { return -1; }
long long ResidentBytes() { return -1; }
long ThreadCount() { return model::GetCounts().running_threads; }
long long LibraryFileSize(std::string*) { return -1; }

#else

namespace {

std::string ReadWholeFile(const String& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  // Reads until nothing more comes instead of asking for the size, since /proc files report none.
  // No more is appended once the text has reached 1 MiB.
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0 && text.size() < (1u << 20))
    text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// Wine shows the Unix file system as drive Z:. Its server opens the files, so /proc/self there is
// the server: this process is found by its name (the program's file name, as Wine names the
// process, cut to 15 characters) and its Wine prefix, which no other process of that name shares.
String UnixProcessFolder() {
  // Worked out once per process and then kept, including an empty result when the search failed.
  static const String folder = [] {
    WCHAR program[MAX_PATH] = {};
    const DWORD chars = GetModuleFileNameW(nullptr, program, MAX_PATH);
    String name(program, chars);
    // With no separator find_last_of gives npos, and npos + 1 is 0, so the whole name is kept. A
    // program "ostrel-benchmark.exe" becomes "ostrel-benchmar".
    name = name.substr(name.find_last_of(L"\\/") + 1).substr(0, 15);
    WCHAR prefix[MAX_PATH] = {};
    const DWORD prefix_chars = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    if (prefix_chars == 0 || prefix_chars >= MAX_PATH) return String();
    const std::string wanted_name = "Name:\t" + Narrow(name) + "\n";
    // Entries in environ end with a zero byte. Including it keeps a prefix from matching a longer
    // one that begins the same way.
    const std::string wanted_prefix = std::string("WINEPREFIX=") + Narrow(prefix) + '\0';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return String();
    String result;
    do {
      if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
      const String candidate = String(L"Z:\\proc\\") + found.cFileName + L"\\";
      if (ReadWholeFile(candidate + L"status").find(wanted_name) == std::string::npos) continue;
      if (ReadWholeFile(candidate + L"environ").find(wanted_prefix) == std::string::npos) continue;
      result = candidate;
      break;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return result;
  }();
  return folder;
}

}  // namespace

long long ContextSwitches() {
  const String process = UnixProcessFolder();
  if (process.empty()) return -1;
  const String tasks = process + L"task\\";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((tasks + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return -1;
  long long total = 0;
  // The process's first thread, whose task has the process's own number, is the measuring one:
  // its reading of these files is what it would count.
  const String leader = process.substr(8, process.size() - 9);
  do {
    if (found.cFileName[0] == L'.' || leader == found.cFileName) continue;
    const long long switches = SwitchesIn("\n" + ReadWholeFile(tasks + found.cFileName + L"\\status"));
    if (switches >= 0) total += switches;  // a thread that ended meanwhile counts no more
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return total;
}

long long ResidentBytes() {
  using GetMemoryInfo = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  // Looked up at run time, so a system without this export gives -1 instead of failing to load the
  // program.
  auto get = kernel ? reinterpret_cast<GetMemoryInfo>(reinterpret_cast<void*>(GetProcAddress(kernel, "K32GetProcessMemoryInfo")))
                    : nullptr;
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!get || !get(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
  return static_cast<long long>(counters.WorkingSetSize);
}

// Walks the address space region by region from address zero. Only private committed memory
// counts, so program images and mapped files are left out.
long long CommittedBytes() {
  long long total = 0;
  MEMORY_BASIC_INFORMATION region;
  const BYTE* address = nullptr;
  while (VirtualQuery(address, &region, sizeof(region)) == sizeof(region)) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += static_cast<long long>(region.RegionSize);
    const BYTE* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
    // The walk must move forward; an end address that wraps round at the top would otherwise loop
    // for ever.
    if (next <= address) break;
    address = next;
  }
  return total;
}

long ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is passed, hence the comparison
  // with the owner below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    // The call reads this size and may change it, so it is set again before the next one.
    entry.dwSize = sizeof(entry);
  }
  CloseHandle(snapshot);
  return count;
}

long long LibraryFileSize(std::string* path) {
  HMODULE module = GetModuleHandleW(L"ostrel.dll");
  if (!module) return -1;
  WCHAR name[MAX_PATH] = {};
  DWORD chars = GetModuleFileNameW(module, name, MAX_PATH);
  // A length equal to MAX_PATH means that the path was cut, and a cut path would name another file
  // or none.
  if (chars == 0 || chars >= MAX_PATH) return -1;
  // Set before the size is read, so the caller may get a path even when the result is -1.
  if (path) *path = Narrow(String(name, chars));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name, GetFileExInfoStandard, &data)) return -1;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. A high part of 1 and
  // a low part of 0 give 4294967296.
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

#endif

}  // namespace ostrel_perf
