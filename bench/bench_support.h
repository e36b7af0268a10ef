// What the benchmarks share: a model machine with COM on the benchmark's thread, endpoints with
// the values the library reads, and a host callback that can be waited on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "ostrel/Trace.h"
#include "ostrel/Ostrel.h"
#include "platform/model/model.h"
#include "platform/win32.h"
#include "testing/com_scope.h"
#include "testing/machine.h"
#include "testing/names.h"
#include "testing/native_view.h"

namespace ostrel_bench {

using Ostrel::String;
using Clock = std::chrono::steady_clock;
// Registry paths, value names and the keys of an endpoint, as testing/names.h spells them.
using namespace ostrel_testing::names;

// The subsystem id of kVen14F1HardwareId (testing/names.h), which names its preset files.
inline const String kSsid = TEXT("103C3059");

inline String Text(const char* narrow) { return String(narrow, narrow + std::strlen(narrow)); }

// A benchmark that would measure a failure path instead of the work it names stops with an error.
#define BENCH_EXPECT(state, condition)                     \
  do {                                                     \
    if (!(condition)) {                                    \
      (state).SkipWithError("not as set up: " #condition); \
      return;                                              \
    }                                                      \
  } while (0)

// The i-th endpoint GUID of a bench machine, in braces.
inline String Guid(int index) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-0000-0000-0000-00000000BE4C}", 0x1000 + index);
  return Text(text);
}

// Writes where the audio stack keeps its data: the 64-bit view of a 64-bit Windows, which the
// bench machine's 32-bit process reaches with KEY_WOW64_64KEY.
inline void SetValue(const String& path, const String& name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE | ostrel_testing::kNativeView, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "bench: cannot create a key\n");
    std::abort();
  }
  RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(key);
}
inline void SetString(const String& path, const String& name, const String& value) {
  SetValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}
inline void SetDword(const String& path, const String& name, DWORD value) {
  SetValue(path, name, REG_DWORD, &value, sizeof(value));
}

// Polls `done` until it holds or `patience` is over, so that a hang ends the benchmark with an
// error instead of stalling it; the last answer.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

// Fills an endpoint's device properties with `values` plain strings, none of them a hardware id,
// so that a vendor test has to read them all.
inline void AddFillerValues(const String& guid, int values) {
  for (int i = 0; i < values; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "{00000000-0000-0000-0000-%012d},%d", i, i);
    SetString(Properties(guid), Text(name), TEXT("Speakers (High Definition Audio Device)"));
  }
}

// A fresh model machine, with COM initialised on the benchmark's thread as a host has it.
// Library threads must have ended before it goes (its destruction resets the model).
class BenchMachine {
 public:
  ostrel_testing::Machine machine;

  // A render endpoint that provisioning writes to: the hardware id, the marker value and the
  // preset file (both names, so the "_81" choice does not matter). Returns its device id.
  String AddProvisionable(const String& guid, DWORD state = DEVICE_STATE_ACTIVE, bool notify = false) {
    PrepareProvisionable(guid);
    return machine.AddRenderEndpoint(guid, state, notify);
  }
  // Everything of a provisionable endpoint but the endpoint itself, for arrivals.
  void PrepareProvisionable(const String& guid) {
    SetString(Properties(guid), TEXT("Value0"), kVen14F1HardwareId);
    SetDword(Properties(guid), kMarkerValue, 1);
    machine.AddFile(PresetFile(machine.CommonAppData(), kSsid));
    machine.AddFile(PresetFile(machine.CommonAppData(), kSsid, true));
  }

 private:
  // After the machine, so that COM ends before the machine goes; an initialisation that failed
  // is not balanced.
  ostrel_testing::ComScope m_Com;
};

// Counts the library's trace texts that start with `prefix` while it lives ("Set value, error
// code 0" for each preset path written). One at a time, and only while no service runs.
class TraceCounter {
 public:
  explicit TraceCounter(String prefix) : m_Prefix(std::move(prefix)) {
    Ostrel::SetTraceListener(&TraceCounter::Receive, this);
  }
  ~TraceCounter() { Ostrel::SetTraceListener(nullptr, nullptr); }
  TraceCounter(const TraceCounter&) = delete;
  TraceCounter& operator=(const TraceCounter&) = delete;

  long Count() const { return m_Count.load(); }
  // Waits (at most 5 s) until at least `n` texts have come.
  bool WaitFor(long n) const {
    return WaitUntil([&] { return Count() >= n; });
  }

 private:
  static void Receive(const String& text, void* context) {
    auto* self = static_cast<TraceCounter*>(context);
    if (text.compare(0, self->m_Prefix.size(), self->m_Prefix) == 0) self->m_Count.fetch_add(1);
  }
  const String m_Prefix;
  std::atomic<long> m_Count{0};
};

inline const String kPresetWritten = TEXT("Set value, error code 0");

// The host's callback: counts each kind of call and remembers when the last speaker-type change
// came, so that the benchmark thread's own wake-up is not part of a measured latency.
class WaitableCallback : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const String&) override {}
  void DeviceAdded(const String&) override { Bump(m_Arrivals); }
  void SpeakerTypeChangedInRegistry(const String&, Ostrel::FormFactor) override {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_Lock);
    m_LastSpeakerChange = now;
    ++m_SpeakerChanges;
    m_Changed.notify_all();
  }

  // Waits (at most 5 s) for the n-th speaker-type change; its time, or nothing on time-out.
  bool WaitForSpeakerChange(long n, Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_SpeakerChanges >= n; }))
      return false;
    *when = m_LastSpeakerChange;
    return true;
  }
  bool WaitForArrivals(long n) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Arrivals >= n; });
  }

 private:
  void Bump(long& counter) {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++counter;
    m_Changed.notify_all();
  }

  std::mutex m_Lock;
  std::condition_variable m_Changed;
  long m_Arrivals = 0;
  long m_SpeakerChanges = 0;
  Clock::time_point m_LastSpeakerChange;
};

}  // namespace ostrel_bench
