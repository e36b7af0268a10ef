// The stress round: hosts create and release notification services with both switches on, again
// and again, while other threads rewrite the values the services watch with wrong types and right
// ones, delete and recreate their keys, change the default endpoints, announce arrivals, and plug
// and unplug the headset. Built with a sanitizer (CI runs it under ThreadSanitizer and under
// AddressSanitizer), a race, a memory error or a leak ends it as a failure.
//
//   ostrel_stress [--seconds N] [--hosts N] [--clock-rate N]
//
// It fails (exit status 1) when a host's call breaks what the library promises its host (after
// Dispose has returned, on the host's own thread, with arguments the contract rules out: see
// testing/contract_host.h); when the model meets a call it does not implement; and when anything
// of the platform is left open at the end. The machine's clock runs faster than real time (10 times by default), so that the services'
// fixed pauses pass more often within the round.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/Ostrel.h"
#include "platform/model/model.h"
#include "platform/win32.h"
#include "testing/com_scope.h"
#include "testing/contract_host.h"
#include "testing/machine.h"
#include "testing/names.h"
#include "testing/native_view.h"
#include "testing/text.h"

namespace {

using String = std::basic_string<WCHAR>;
using Clock = std::chrono::steady_clock;
using ostrel_testing::TextBytes;
// The registry's value names and an endpoint's keys and ids, as testing/names.h spells them.
using namespace ostrel_testing::names;

String W(const char* text) { return String(text, text + std::strlen(text)); }

// ---- Failures ----------------------------------------------------------------------------------

std::mutex g_FailureLock;
std::vector<std::string> g_Failures;

void Fail(const std::string& what) {
  std::lock_guard<std::mutex> hold(g_FailureLock);
  if (g_Failures.size() < 20) std::fprintf(stderr, "stress: FAILURE: %s\n", what.c_str());
  g_Failures.push_back(what);
}

// ---- The machine -------------------------------------------------------------------------------

const std::vector<String> kDriverValues = {kRedirectHeadphone, kHeadphoneMode, kInternalMode};
const std::vector<String> kGuids = {W("{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"), W("{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"),
                                    W("{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}"), W("{2D8E6A40-1B7C-4E95-A3F0-6C1D9B8E7A52}")};

void SetValue(const String& path, const String& name, DWORD type, const std::vector<BYTE>& data) {
  ostrel_testing::SetValueInView(HKEY_LOCAL_MACHINE, path, name, type, data.data(), static_cast<DWORD>(data.size()),
                                 ostrel_testing::kNativeView);
}

std::vector<BYTE> Dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// Each endpoint: a "VEN_14F1" codec, the marker that allows the preset write, its APO settings
// path, the APO's value and the driver's flags; its preset file exists; the APO component
// describes it.
void Prepare(ostrel_testing::Machine& machine) {
  std::vector<ostrel_testing::FakeApoEndpoint> apo;
  for (const String& guid : kGuids) {
    machine.AddRenderEndpoint(guid);
    SetValue(Properties(guid), kHardwareIdValue, REG_SZ,
             TextBytes(W("HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000")));
    SetValue(Properties(guid), kApoPathValue, REG_SZ, TextBytes(ApoPath(guid)));
    SetValue(Properties(guid), kMarkerValue, REG_DWORD, Dword(1));
    SetValue(ApoPath(guid), kSpeakerValue, REG_DWORD, Dword(1));
    for (const String& flag : kDriverValues) SetValue(FxProperties(guid), flag, REG_DWORD, Dword(0));
    apo.push_back({ApoPath(guid), false});
  }
  machine.SetApoEndpoints(apo);
  machine.AddFile(machine.CommonAppData() + W("\\Zelvar Labs\\APO\\presets_17AA3801.xml"));
  machine.AddFile(machine.CommonAppData() + W("\\Zelvar Labs\\APO\\presets_17AA3801_81.xml"));
  machine.SetDefaultEndpoint(eRender, eConsole, RenderDeviceId(kGuids[0]));
  machine.SetDefaultEndpoint(eRender, eMultimedia, RenderDeviceId(kGuids[0]));
}

// ---- The host ----------------------------------------------------------------------------------

std::atomic<long> g_Services{0};

// A host thread: with COM initialised, creates a service for one of the endpoints, uses it for a
// moment, sometimes shuts it down first, and releases it; until the round ends.
void HostThread(unsigned seed, const std::atomic<bool>& stop) {
  std::mt19937 random(seed);
  ostrel_testing::ComScope com;
  while (!stop) {
    const String path = ApoPath(kGuids[random() % kGuids.size()]);
    auto host = std::make_shared<ostrel_testing::ContractHost>(path, GetCurrentThreadId(), Fail);
    Ostrel::AudioNotify service(host, path, true, true);
    ++g_Services;
    switch (random() % 4) {
      case 0: service.SetupConfigFiles(); break;
      case 1: service.GetEndpointFormFactor(path); break;
      case 2: service.IsDefaultEndpoint(kGuids[0]); break;
      default: break;
    }
    // Machine time: the service runs through its start, sometimes beyond its first checks.
    Sleep(static_cast<DWORD>(random() % 1500));
    if (random() % 3 == 0) {
      service.ShutdownNotifications();
      service.GetEndpointFormFactor();
    }
    service.Dispose();
    host->Disposed();
  }
}

// ---- What changes the machine ------------------------------------------------------------------

struct Counters {
  std::atomic<long> writes{0}, deletes{0}, defaults{0}, arrivals{0}, headsets{0};
};

// Rewrites the watched values: the APO's speaker type and the driver's flags, as numbers of the
// right and wrong sizes, as texts, as blobs, as nothing.
void Writer(unsigned seed, const std::atomic<bool>& stop, Counters& counters) {
  std::mt19937 random(seed);
  while (!stop) {
    const String& guid = kGuids[random() % kGuids.size()];
    const bool apo = random() % 2 == 0;
    const String path = apo ? ApoPath(guid) : FxProperties(guid);
    const String name = apo ? kSpeakerValue : kDriverValues[random() % kDriverValues.size()];
    std::vector<BYTE> data = Dword(random() % 4);
    DWORD type = REG_DWORD;
    switch (random() % 6) {
      case 0: data.resize(random() % 9); break;
      case 1: type = REG_SZ; data = TextBytes(W("2")); break;
      case 2: type = REG_BINARY; break;
      case 3: type = REG_QWORD; data.resize(8); break;
      default: break;  // a right one
    }
    SetValue(path, name, type, data);
    ++counters.writes;
    Sleep(random() % 20);
  }
}

// Deletes the watched keys (and now and then an endpoint's whole key) and makes them again.
void Deleter(unsigned seed, const std::atomic<bool>& stop, Counters& counters) {
  std::mt19937 random(seed);
  while (!stop) {
    const String& guid = kGuids[random() % kGuids.size()];
    switch (random() % 3) {
      case 0: ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, ApoPath(guid), ostrel_testing::kNativeView); break;
      case 1: ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, FxProperties(guid), ostrel_testing::kNativeView); break;
      default: ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, Properties(guid), ostrel_testing::kNativeView); break;
    }
    ++counters.deletes;
    Sleep(random() % 100);
    SetValue(ApoPath(guid), kSpeakerValue, REG_DWORD, Dword(1 + random() % 3));
    SetValue(FxProperties(guid), kDriverValues[1], REG_DWORD, Dword(random() % 2));
    SetValue(Properties(guid), kMarkerValue, REG_DWORD, Dword(1));
    Sleep(random() % 100);
  }
}

// Changes the default endpoints, announces arrivals (of endpoints the machine has, and of ids of
// no endpoint), and plugs and unplugs the headset.
void Announcer(unsigned seed, const std::atomic<bool>& stop, ostrel_testing::Machine& machine, Counters& counters) {
  std::mt19937 random(seed);
  while (!stop) {
    const String id = RenderDeviceId(kGuids[random() % kGuids.size()]);
    switch (random() % 3) {
      case 0:
        machine.SetDefaultEndpoint(eRender, static_cast<ERole>(random() % ERole_enum_count), id);
        ++counters.defaults;
        break;
      case 1:
        machine.AnnounceArrival(random() % 4 == 0 ? W("{0.0.0.00000000}.{not an endpoint}") : id);
        ++counters.arrivals;
        break;
      default:
        machine.SetApoHeadset(random() % kGuids.size(), random() % 2 == 0);
        ++counters.headsets;
        break;
    }
    Sleep(random() % 30);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: ostrel_stress [--seconds N] [--hosts N] [--clock-rate N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 10;
  long hosts = 4;
  long rate = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < 1) return Usage();
    if (option == "--seconds" && value <= 24 * 3600) seconds = value;
    else if (option == "--hosts" && value <= 64) hosts = value;
    else if (option == "--clock-rate" && value <= 1000) rate = value;
    else return Usage();
  }

  model::SetUnsupportedHandler([](const std::string& message) { Fail("the model met a call it does not implement: " + message); });
  ostrel_testing::Machine::SetLeakReporter([](const std::string& message) { Fail("the machine fixture: " + message); });

  Counters counters;
  const auto start = Clock::now();
  {
    ostrel_testing::Machine machine;
    model::SetClockRate(static_cast<unsigned>(rate));
    Prepare(machine);
    std::atomic<bool> stop_hosts{false};
    std::atomic<bool> stop_changes{false};
    std::vector<std::thread> threads;
    for (long i = 0; i < hosts; ++i) threads.emplace_back(HostThread, 100 + static_cast<unsigned>(i), std::cref(stop_hosts));
    std::vector<std::thread> changers;
    changers.emplace_back(Writer, 1u, std::cref(stop_changes), std::ref(counters));
    changers.emplace_back(Writer, 2u, std::cref(stop_changes), std::ref(counters));
    changers.emplace_back(Deleter, 3u, std::cref(stop_changes), std::ref(counters));
    changers.emplace_back(Announcer, 4u, std::cref(stop_changes), std::ref(machine), std::ref(counters));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The hosts release their services while the machine still changes under them.
    stop_hosts = true;
    for (std::thread& thread : threads) thread.join();
    stop_changes = true;
    for (std::thread& thread : changers) thread.join();
    if (!machine.WaitForNotifications()) Fail("the audio service's notifications did not drain");
    // The machine waits for the last arrivals' provisioning and then says what is left open.
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("stress: %.1f s, %ld hosts, clock rate %ld: %ld services created and released; %ld host calls; "
              "%ld writes, %ld key deletions, %ld default changes, %ld arrivals, %ld headset changes\n",
              elapsed, hosts, rate, g_Services.load(), ostrel_testing::ContractHost::AllCalls(), counters.writes.load(), counters.deletes.load(),
              counters.defaults.load(), counters.arrivals.load(), counters.headsets.load());
  std::lock_guard<std::mutex> hold(g_FailureLock);
  if (!g_Failures.empty()) {
    std::printf("stress: %zu failures\n", g_Failures.size());
    return 1;
  }
  if (g_Services == 0 || ostrel_testing::ContractHost::AllCalls() == 0) {
    std::printf("stress: nothing was exercised\n");
    return 1;
  }
  std::printf("stress: no failure\n");
  return 0;
}
