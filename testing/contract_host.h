// A host that holds the library to what the public headers promise a host, for the programs that
// drive services at random (the stress round, the library fuzzer): no call once Dispose has
// returned, nor one still running when it returns; none on the host's own thread, since no call
// comes from inside an operation that the host called; SpeakerTypeChangedInRegistry with the
// service's own path, a form factor of the enumeration, and always on the same thread, the
// service's watcher. Each breach goes to the reporter, as one line: the stress round collects
// them, a fuzzer ends the process. It knows the library only by its public header.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "ostrel/NotificationCallback.h"
#include "platform/win32.h"
#include "testing/text.h"

namespace ostrel_testing {

class ContractHost : public Ostrel::NotificationCallback {
 public:
  using Reporter = void (*)(const std::string& breach);

  // `path` is the service's APO settings path, `host_thread` the thread that makes the service
  // and calls it.
  ContractHost(Ostrel::String path, DWORD host_thread, Reporter report)
      : m_Path(std::move(path)), m_HostThread(host_thread), m_Report(report) {}

  void DefaultDeviceChanged(const Ostrel::String& device_id) override {
    Enter("DefaultDeviceChanged", device_id);
    Leave();
  }
  void DeviceAdded(const Ostrel::String& device_id) override {
    Enter("DeviceAdded", device_id);
    Leave();
  }
  void SpeakerTypeChangedInRegistry(const Ostrel::String& reg_path, Ostrel::FormFactor form_factor) override {
    Enter("SpeakerTypeChangedInRegistry", reg_path);
    if (reg_path != m_Path) m_Report("SpeakerTypeChangedInRegistry with a path not the service's own: " + Narrow(reg_path));
    if (form_factor < Ostrel::kFF_InternalSpeakers || form_factor >= Ostrel::kFF_NumFormFactors)
      m_Report("SpeakerTypeChangedInRegistry with form factor " + std::to_string(form_factor));
    const DWORD self = GetCurrentThreadId();
    DWORD watcher = 0;
    if (!m_WatcherThread.compare_exchange_strong(watcher, self) && watcher != self)
      m_Report("SpeakerTypeChangedInRegistry on a thread other than the one of the calls before");
    Leave();
  }

  // Said by the host once Dispose has returned: from then on no call may come.
  void Disposed() {
    m_Disposed = true;
    if (m_InCall != 0) m_Report("a host call was still running when Dispose returned");
  }

  // The calls that every ContractHost of the process has had.
  static long AllCalls() { return s_Calls; }

 private:
  void Enter(const char* call, const Ostrel::String& text) {
    ++m_InCall;
    ++s_Calls;
    if (m_Disposed) m_Report(std::string(call) + " after Dispose returned: " + Narrow(text));
    if (GetCurrentThreadId() == m_HostThread) m_Report(std::string(call) + " on the host's own thread");
  }
  void Leave() { --m_InCall; }

  const Ostrel::String m_Path;
  const DWORD m_HostThread;
  const Reporter m_Report;
  std::atomic<bool> m_Disposed{false};
  std::atomic<int> m_InCall{0};
  std::atomic<DWORD> m_WatcherThread{0};
  static inline std::atomic<long> s_Calls{0};
};

}  // namespace ostrel_testing
