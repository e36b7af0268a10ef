// The host: what the product's control application does with the library, on either platform.
// One notification service for the endpoint it shows, with device notifications and headset
// monitoring on; the provisioning of every endpoint; every query; then the callbacks as they come
// until the runner says stop; then a clean shutdown.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/owners.h"

#include "options.h"
#include "printer.h"
#include "text.h"

namespace ostrel_monitor {

struct Endpoint {
  String id;    // as Core Audio spells it
  String guid;  // its tail from the last '{'
};

// The endpoints of one flow in every state, as Core Audio lists them; none when it cannot.
// COM must be initialised on the calling thread.
std::vector<Endpoint> FlowEndpoints(EDataFlow flow);
inline std::vector<Endpoint> RenderEndpoints() { return FlowEndpoints(eRender); }
// A Core Audio device enumerator in this thread's apartment, or an empty owner.
Ostrel::ComPtr<IMMDeviceEnumerator> CreateEnumerator();

class Recorder;

// Watches the library's diagnostic texts for as long as it lives (it is the trace listener):
// it names the threads they come from, prints a "preset" line on the thread that wrote an
// endpoint's preset path as soon as it did, and with --trace prints each text as a "trace" line.
// The library's texts are its own; this knows the few that tell a thread's part and a write.
// Make it once and keep it, with its printer, until the process ends: preset threads, which
// nobody joins, may still send a text while the host stops.
class LibraryObserver {
 public:
  LibraryObserver(Printer& printer, bool show_texts);
  LibraryObserver(const LibraryObserver&) = delete;
  LibraryObserver& operator=(const LibraryObserver&) = delete;

  // The one observer there is (the library has one trace listener), or null before it is made.
  static LibraryObserver* Current();
  // Tells `recorder` of the headset changes that the library's headset watcher reports, until
  // called again with null; once that returns, the recorder is called no more.
  void SetRecorder(Recorder* recorder);

 private:
  static void sText(const String& text, void* context);
  void Text(const String& text);

  struct Provisioning {
    String guid;  // of the endpoint being provisioned
    String path;  // the preset path the library checked
  };

  Printer& m_Printer;
  const bool m_ShowTexts;
  const DWORD m_HostThread;
  std::mutex m_Lock;
  std::map<DWORD, Provisioning> m_Provisioning;  // by thread
  Recorder* m_Recorder = nullptr;
};

// The host's own thread while the host runs: it waits for the runner's next step and meanwhile
// asks the library about an endpoint again when Core Audio says that it arrived or changed
// state, as a host does. Core Audio's thread only posts the endpoint: a notification must not
// wait, nor release the last reference to a Core Audio object, which a query would.
class HostLoop {
 public:
  explicit HostLoop(Printer& out);
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // From any thread.
  void Post(const String& device_id);
  // On the host's thread: waits until `deadline`, or until `stop` (when given) is signalled,
  // answering what was posted meanwhile. True when `stop` ended the wait.
  bool Wait(std::chrono::steady_clock::time_point deadline, HANDLE stop = nullptr);

 private:
  Printer& m_Out;
  Ostrel::UniqueHandle m_Posted;
  std::mutex m_Lock;
  std::deque<String> m_Pending;
};

// What the runner knows of the machine when the host starts.
struct HostStart {
  std::optional<std::vector<bool>> headsets;  // the APO endpoints' jacks, when known (model)
  std::string about;                          // the machine, for a recording's first comment
};

// Runs the host on the machine as it is; `play` returns when the run is to stop. With
// options.record, records the run (recorder.h). Returns the exit status.
int RunHost(const Options& options, Printer& out, const HostStart& start, const std::function<void(HostLoop&)>& play);

}  // namespace ostrel_monitor
