// The model's core: fault injection, call counting, accounting, reset, the unsupported-call
// handler, the thread's last error and the case fold that the other parts share.
#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "platform/model/internal.h"

namespace model {
namespace {

struct FunctionFaults {
  long calls = 0;                         // calls since the last Reset(), faulted ones included
  std::multimap<long, int32_t> nth;       // call number that must fail -> its error
  std::optional<int32_t> every_call;      // FailAll
  std::map<long, std::function<void()>> inside;  // call number -> RunInsideNth's action
};

// The calls that run an action of RunInsideNth just before they return.
constexpr const char* kCallsWithInsideActions[] = {"RegQueryValueExW"};

struct FaultTable {
  std::mutex mutex;
  std::map<std::string, FunctionFaults> functions;
  std::vector<std::string> called_in_order;
};

FaultTable& Faults() {
  static FaultTable table;
  return table;
}

struct ResetList {
  std::mutex mutex;
  std::vector<std::function<void()>> resets;
};

ResetList& Resets() {
  static ResetList list;
  return list;
}

std::atomic<bool> g_Wow64Process{false};

ResetList& Wow64Hooks() {
  static ResetList list;
  return list;
}

struct UnsupportedHandler {
  std::mutex mutex;
  std::function<void(const std::string&)> handler;
};

UnsupportedHandler& Handler() {
  static UnsupportedHandler handler;
  return handler;
}

thread_local DWORD t_LastError = ERROR_SUCCESS;
// The action that the call in progress on this thread runs before it returns, taken from the
// table at the call's entry.
thread_local std::function<void()> t_InsideAction;

}  // namespace

// ---- Fault injection -------------------------------------------------------------------------

namespace internal {

bool Fault(const char* function, int32_t* error) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto entry = table.functions.try_emplace(function).first;
  FunctionFaults& faults = entry->second;
  if (faults.calls == 0) table.called_in_order.push_back(entry->first);
  long call = ++faults.calls;
  auto inside = faults.inside.find(call);
  if (inside != faults.inside.end()) {
    t_InsideAction = std::move(inside->second);
    faults.inside.erase(inside);
  }
  auto nth = faults.nth.find(call);
  if (nth != faults.nth.end()) {
    if (error) *error = nth->second;
    faults.nth.erase(nth);
    return true;
  }
  if (faults.every_call) {
    if (error) *error = *faults.every_call;
    return true;
  }
  return false;
}

bool Proceed(const char* function) {
  int32_t error = 0;
  if (!Fault(function, &error)) return true;
  SetLastError(static_cast<DWORD>(error));
  return false;
}

void CountInfallible(const char* function) {
  int32_t error = 0;
  if (Fault(function, &error)) Unsupported(std::string(function) + " cannot fail; the injected fault is ignored");
}

CallEnd::~CallEnd() {
  if (!t_InsideAction) return;
  std::function<void()> action = std::move(t_InsideAction);
  t_InsideAction = nullptr;
  action();
}

Counters& GetCounters() {
  static Counters counters;
  return counters;
}

void OnReset(std::function<void()> reset) {
  ResetList& list = Resets();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.resets.push_back(std::move(reset));
}

bool Wow64Process() { return g_Wow64Process.load(); }

void OnWow64Process(std::function<void()> hook) {
  ResetList& list = Wow64Hooks();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.resets.push_back(std::move(hook));
}

}  // namespace internal

bool ShouldFail(const char* function, int32_t* error) { return internal::Fault(function, error); }

void FailNth(const char* function, int n, int32_t error) {
  if (n < 1) {
    Unsupported(std::string("FailNth: call numbers start at 1 (") + function + ")");
    return;
  }
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  FunctionFaults& faults = table.functions[function];
  faults.nth.emplace(faults.calls + n, error);
}

void RunInsideNth(const char* function, int n, std::function<void()> action) {
  bool supported = false;
  for (const char* name : kCallsWithInsideActions) supported = supported || std::string(name) == function;
  if (!supported || n < 1) {
    Unsupported(std::string("RunInsideNth: ") + function + " runs no action inside it, or n < 1");
    return;
  }
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  FunctionFaults& faults = table.functions[function];
  faults.inside[faults.calls + n] = std::move(action);
}

void FailAll(const char* function, int32_t error) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.functions[function].every_call = error;
}

void ClearFaults() {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& [name, faults] : table.functions) {
    faults.nth.clear();
    faults.every_call.reset();
    faults.inside.clear();
  }
}

long CallCount(const char* function) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto entry = table.functions.find(function);
  return entry == table.functions.end() ? 0 : entry->second.calls;
}

std::vector<std::string> CalledFunctions() {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.called_in_order;
}

// ---- Accounting ------------------------------------------------------------------------------

Counts GetCounts() {
  internal::Counters& c = internal::GetCounters();
  Counts counts;
  counts.open_keys = c.open_keys.load();
  counts.open_handles = c.open_handles.load();
  counts.com_objects = c.com_objects.load();
  counts.cotaskmem_blocks = c.cotaskmem_blocks.load();
  counts.bstrs = c.bstrs.load();
  counts.com_initialized_threads = c.com_initialized_threads.load();
  counts.module_refs = c.module_refs.load();
  counts.running_threads = c.running_threads.load();
  counts.windows = c.windows.load();
  counts.held_locks = c.held_locks.load();
  counts.sleeping_threads = c.sleeping_threads.load();
  return counts;
}

// ---- Machine kind ----------------------------------------------------------------------------

void SetWow64Process(bool enabled) {
  g_Wow64Process = enabled;
  if (!enabled) return;
  std::vector<std::function<void()>> hooks;
  {
    ResetList& list = Wow64Hooks();
    std::lock_guard<std::mutex> lock(list.mutex);
    hooks = list.resets;
  }
  for (auto& hook : hooks) hook();
}

void ObjectCreated() { ++internal::GetCounters().com_objects; }
void ObjectDestroyed() { --internal::GetCounters().com_objects; }

// ---- Reset -----------------------------------------------------------------------------------

void Reset() {
  std::vector<std::function<void()>> resets;
  {
    ResetList& list = Resets();
    std::lock_guard<std::mutex> lock(list.mutex);
    resets = list.resets;
  }
  // The parts throw their state away first (they may close what they hold, which moves the
  // counters); the counters and the fault table start from zero afterwards.
  for (auto& reset : resets) reset();
  {
    FaultTable& table = Faults();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.functions.clear();
    table.called_in_order.clear();
  }
  internal::Counters& c = internal::GetCounters();
  c.open_keys = 0;
  c.open_handles = 0;
  c.com_objects = 0;
  c.cotaskmem_blocks = 0;
  c.bstrs = 0;
  c.com_initialized_threads = 0;
  c.module_refs = 0;
  c.running_threads = 0;
  c.windows = 0;
  c.held_locks = 0;
  c.sleeping_threads = 0;
  t_LastError = ERROR_SUCCESS;
  g_Wow64Process = false;
}

// ---- Unsupported calls -----------------------------------------------------------------------

void SetUnsupportedHandler(std::function<void(const std::string& message)> handler) {
  UnsupportedHandler& h = Handler();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.handler = std::move(handler);
}

void Unsupported(const std::string& message) {
  std::function<void(const std::string&)> handler;
  {
    UnsupportedHandler& h = Handler();
    std::lock_guard<std::mutex> lock(h.mutex);
    handler = h.handler;
  }
  if (handler) {
    handler(message);
  } else {
    std::fprintf(stderr, "winmodel: unsupported: %s\n", message.c_str());
  }
}

// ---- Case fold -------------------------------------------------------------------------------

namespace internal {
namespace {

// One rule of the simple upper-case mapping: units in [first, last] (all of them, or those of one
// parity when `alternate` is set, for the scripts that interleave capital and small letters)
// map to unit + delta.
struct CaseRule {
  char16_t first;
  char16_t last;
  int delta;
  bool alternate;  // every second unit from `first` is a small letter, the others capitals
};

constexpr CaseRule kUpperRules[] = {
    {u'a', u'z', -32, false},
    {0x00E0, 0x00F6, -32, false},
    {0x00F8, 0x00FE, -32, false},
    {0x00FF, 0x00FF, 0x0178 - 0x00FF, false},
    {0x0101, 0x012F, -1, true},
    {0x0133, 0x0137, -1, true},
    {0x013A, 0x0148, -1, true},
    {0x014B, 0x0177, -1, true},
    {0x017A, 0x017E, -1, true},
    {0x0180, 0x0180, 0x0243 - 0x0180, false},
    {0x0183, 0x0185, -1, true},
    {0x0188, 0x0188, -1, false},
    {0x018C, 0x018C, -1, false},
    {0x0192, 0x0192, -1, false},
    {0x0199, 0x0199, -1, false},
    {0x01A1, 0x01A5, -1, true},
    {0x01A8, 0x01A8, -1, false},
    {0x01AD, 0x01AD, -1, false},
    {0x01B0, 0x01B0, -1, false},
    {0x01B4, 0x01B6, -1, true},
    {0x01B9, 0x01B9, -1, false},
    {0x01BD, 0x01BD, -1, false},
    {0x01CE, 0x01DC, -1, true},
    {0x01DF, 0x01EF, -1, true},
    {0x01F5, 0x01F5, -1, false},
    {0x01F9, 0x021F, -1, true},
    {0x0223, 0x0233, -1, true},
    {0x03AC, 0x03AC, 0x0386 - 0x03AC, false},
    {0x03AD, 0x03AF, 0x0388 - 0x03AD, false},
    {0x03B1, 0x03C1, -32, false},
    {0x03C2, 0x03C2, 0x03A3 - 0x03C2, false},
    {0x03C3, 0x03CB, -32, false},
    {0x03CC, 0x03CC, 0x038C - 0x03CC, false},
    {0x03CD, 0x03CE, 0x038E - 0x03CD, false},
    {0x03D9, 0x03EF, -1, true},
    {0x0430, 0x044F, -32, false},
    {0x0450, 0x045F, -80, false},
    {0x0461, 0x0481, -1, true},
    {0x048B, 0x04BF, -1, true},
    {0x04C2, 0x04CE, -1, true},
    {0x04CF, 0x04CF, 0x04C0 - 0x04CF, false},
    {0x04D1, 0x052F, -1, true},
    {0x0561, 0x0586, -48, false},
    {0x1E01, 0x1E95, -1, true},
    {0x1EA1, 0x1EFF, -1, true},
    {0x2170, 0x217F, -16, false},
    {0x24D0, 0x24E9, -26, false},
    {0x2C30, 0x2C5E, -48, false},
    {0xFF41, 0xFF5A, -32, false},
};

bool Matches(const CaseRule& rule, char16_t c) {
  if (c < rule.first || c > rule.last) return false;
  return !rule.alternate || ((c - rule.first) % 2 == 0);
}

struct CaseTables {
  std::array<char16_t, 0x10000> upper;
  std::array<char16_t, 0x10000> lower;
  CaseTables() {
    for (size_t c = 0; c < upper.size(); ++c) {
      upper[c] = static_cast<char16_t>(c);
      lower[c] = static_cast<char16_t>(c);
    }
    for (const CaseRule& rule : kUpperRules)
      for (uint32_t c = rule.first; c <= rule.last; ++c)
        if (Matches(rule, static_cast<char16_t>(c)))
          upper[c] = static_cast<char16_t>(static_cast<int>(c) + rule.delta);
    // The lower-case mapping is the inverse; where two small letters share a capital (final and
    // medial sigma), the capital goes to the higher unit, the ordinary form.
    std::vector<bool> assigned(0x10000, false);
    for (int c = 0xFFFF; c >= 0; --c) {
      char16_t u = upper[c];
      if (u != c && !assigned[u]) {
        lower[u] = static_cast<char16_t>(c);
        assigned[u] = true;
      }
    }
  }
};

const CaseTables& Tables() {
  static const CaseTables tables;
  return tables;
}

}  // namespace

char16_t UpperCase(char16_t c) { return Tables().upper[c]; }
char16_t LowerCase(char16_t c) { return Tables().lower[c]; }

}  // namespace internal
}  // namespace model

// ---- Last error ------------------------------------------------------------------------------

DWORD GetLastError() { return model::t_LastError; }
void SetLastError(DWORD error) { model::t_LastError = error; }
