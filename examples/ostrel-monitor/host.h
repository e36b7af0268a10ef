// The host: what the product's control application does with the library, on either platform.
// One notification service for the endpoint it shows, with device notifications and headset
// monitoring on; the provisioning of every endpoint; every query; then the callbacks as they come
// until the runner says stop; then a clean shutdown.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "options.h"
#include "printer.h"
#include "text.h"

namespace ostrel_monitor {

struct Endpoint {
  String id;    // as Core Audio spells it
  String guid;  // its tail from the last '{'
};

// The render endpoints in every state, as Core Audio lists them; none when it cannot.
// COM must be initialised on the calling thread.
std::vector<Endpoint> RenderEndpoints();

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
};

// Runs the host on the machine as it is; `play` returns when the run is to stop. Returns the
// exit status.
int RunHost(const Options& options, Printer& out, const std::function<void()>& play);

}  // namespace ostrel_monitor
