// The Windows half of the export's round trip (export_roundtrip.cmake runs it under Wine): builds
// a machine through the fake audio service and the fake APO component, has the Windows build of
// ostrel-monitor export it, and writes the host's query answers on this machine.
//   export_roundtrip <folder>        writes <folder>\machine.reg and <folder>\windows.txt
//   export_roundtrip <folder> real   the same on Wine's own Core Audio, as the machine is
#include <cstdio>
#include <string>

#include "host.h"
#include "options.h"
#include "printer.h"
#include "testing/machine.h"
#include "text.h"

namespace {

using ostrel_monitor::String;

// Three render endpoints: the speakers, the headphone jack (its APO settings elsewhere) and a USB
// headset, which became the default last; the APO's keys, the codec state and the APO
// component's registration. Endpoint keys come from the audio service; these are the values the
// machine has besides.
const char kMachine[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}]
"Role:0"=hex:e8,07,01,00,01,00,01,00,08,00,00,00,00,00,00,00
"Role:1"=hex:e8,07,01,00,01,00,01,00,08,00,00,00,00,00,00,00
"Role:2"=hex:e8,07,01,00,01,00,01,00,08,00,00,00,00,00,00,00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\Properties]
"{a45c254e-df1c-4efd-8020-67d146a850e0},2"="Speakers"
"{b3f8fa53-0004-438e-9003-51a46e139bfc},2"="HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000"
"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0"=dword:00000001
"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}\FxProperties]
"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\Properties]
"{a45c254e-df1c-4efd-8020-67d146a850e0},2"="Headphones"
"{b3f8fa53-0004-438e-9003-51a46e139bfc},2"="HDAUDIO\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA3801&REV_1000"
"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0"=dword:00000003
"{7A8B74C8-FA66-4460-8542-D6119C59E9D4},0"="Software\\Vendor\\Jack\\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}\FxProperties]
"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}]
"Role:0"=hex:e9,07,03,00,02,00,04,00,0a,00,1e,00,00,00,00,00
"Role:1"=hex:e9,07,03,00,02,00,04,00,0a,00,1e,00,00,00,00,00
"Role:2"=hex:e9,07,03,00,02,00,04,00,0a,00,1e,00,00,00,00,00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}\Properties]
"{a45c254e-df1c-4efd-8020-67d146a850e0},2"="USB Headset"
"{b3f8fa53-0004-438e-9003-51a46e139bfc},2"="USB\\VID_0D8C&PID_0014&SUBSYS_0D8C0014&REV_0100"
"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0"=dword:00000003

[HKEY_LOCAL_MACHINE\SOFTWARE\Zelvar Labs\APO]
"{66E88EA2-A239-4E1F-82FF-2F45359AEC94},9"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Zelvar Labs\APO\{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}]
"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Jack\{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}]
"{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"=dword:00000002

[HKEY_LOCAL_MACHINE\SOFTWARE\IDT\State]
"HP"=dword:00000000

[HKEY_CLASSES_ROOT\CLSID\{0d490185-0ef5-4e25-9994-ef95218a851c}\InprocServer32]
@="C:\\Program Files\\Zelvar Labs\\APO\\ZelvarApo.dll"
"ThreadingModel"="Both"
)";

const WCHAR* const kEndpoints[] = {L"{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}", L"{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}",
                                   L"{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}"};
const DWORD kStates[] = {DEVICE_STATE_ACTIVE, DEVICE_STATE_UNPLUGGED, DEVICE_STATE_ACTIVE};

int Fail(const std::string& message) {
  std::fprintf(stderr, "export_roundtrip: %s\n", message.c_str());
  return 1;
}

String ProgramFolder() {
  WCHAR path[MAX_PATH] = {};
  const DWORD chars = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const String folder(path, chars);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// Runs the Windows build's `ostrel-monitor.exe --export <file>` and waits for it (bounded).
int RunExport(const String& file) {
  String command = L"\"" + ProgramFolder() + L"ostrel-monitor.exe\" --export \"" + file + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return Fail("cannot start ostrel-monitor.exe (error " + std::to_string(GetLastError()) + ")");
  const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return Fail("ostrel-monitor.exe --export did not end within 60 s");
  if (status != 0) return Fail("ostrel-monitor.exe --export exited with " + std::to_string(status));
  return 0;
}

int BuildMachine(ostrel_testing::Machine& machine) {
  for (size_t i = 0; i < 3; ++i)
    if (machine.AddRenderEndpoint(kEndpoints[i], kStates[i]).empty()) return Fail("the audio service made no endpoint");
  if (!machine.LoadReg(kMachine)) return Fail("the machine's values: " + machine.LoadRegError());
  const String usb = L"{0.0.0.00000000}." + String(kEndpoints[2]);
  for (int role = eConsole; role <= eCommunications; ++role)
    if (!machine.SetDefaultEndpoint(eRender, static_cast<ERole>(role), usb)) return Fail("no default endpoint");
  std::vector<ostrel_testing::FakeApoEndpoint> apo(3);
  apo[0].registry_path = L"Software\\Zelvar Labs\\APO\\" + String(kEndpoints[0]);
  apo[1].registry_path = L"Software\\Vendor\\Jack\\" + String(kEndpoints[1]);
  apo[2].registry_path = L"Software\\Zelvar Labs\\APO\\" + String(kEndpoints[2]);
  machine.SetApoEndpoints(apo);
  if (!machine.WaitForNotifications()) return Fail("the audio service did not settle");
  return 0;
}

// Exports the machine as it is, then writes the host's answers on it.
int CaptureAndAnswer(const String& folder) {
  // The capture first, then the answers on the machine as it was captured.
  if (int status = RunExport(folder + L"\\machine.reg")) return status;
  std::FILE* answers = _wfopen((folder + L"\\windows.txt").c_str(), L"wb");
  if (!answers) return Fail("cannot write windows.txt");
  int status = 0;
  {
    ostrel_monitor::Printer out(answers, false);
    ostrel_monitor::Options options;
    options.duration_ms = 0;
    status = ostrel_monitor::RunHost(options, out, ostrel_monitor::HostStart(), [](ostrel_monitor::HostLoop&) {});
  }
  std::fclose(answers);
  return status;
}

int Run(const String& folder, bool real) {
  if (real) return CaptureAndAnswer(folder);
  ostrel_testing::Machine machine;
  if (int status = BuildMachine(machine)) return status;
  return CaptureAndAnswer(folder);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool real = argc == 3 && String(argv[2]) == L"real";
  if (argc != 2 && !real) return Fail("usage: export_roundtrip <folder> [real]");
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = Run(argv[1], real);
  if (SUCCEEDED(com)) CoUninitialize();
  return status;
}
