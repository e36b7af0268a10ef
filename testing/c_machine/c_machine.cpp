// The C fixture over the C++ one: each function forwards to ostrel_testing::Machine.
#include "testing/c_machine/c_machine.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/win32.h"
#include "testing/machine.h"
#include "testing/native_view.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

using ostrel_testing::Holdings;
using ostrel_testing::Machine;
using ostrel_testing::String;

struct c_machine {
  Machine machine;
  HRESULT com = E_FAIL;
  Holdings at_start;
};

namespace {

// Set by the fixture's leak report and by the model's complaint of a call it does not implement,
// either of which may come on any thread.
std::atomic<bool> g_Unclean{false};

void Complain(const std::string& message) {
  std::fprintf(stderr, "c_machine: %s\n", message.c_str());
  g_Unclean = true;
}

String Widen(const char* ascii) {
  String text;
  for (; ascii != nullptr && *ascii != 0; ++ascii)
    text.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*ascii)));
  return text;
}

bool CopyNarrow(const String& text, char* buffer, size_t size) {
  if (buffer == nullptr || size <= text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    buffer[i] = text[i] > 0 && text[i] < 128 ? static_cast<char>(text[i]) : '?';
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

extern "C" {

c_machine* C_MACHINE_CALL c_machine_create(void) {
  g_Unclean = false;
  Machine::SetLeakReporter([](const std::string& message) { Complain("the machine: " + message); });
#ifdef OSTREL_PLATFORM_MODEL
  model::SetUnsupportedHandler([](const std::string& message) {
    Complain("the model met a call it does not implement: " + message);
  });
#endif
  auto* machine = new c_machine;
  machine->com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  machine->at_start = machine->machine.Held();
  return machine;
}

int C_MACHINE_CALL c_machine_release(c_machine* machine) {
  if (machine == nullptr) return 0;
  // The model reports what is left open itself, once the library's threads have ended; on
  // Windows only the fakes' own objects can be counted.
  if (!Machine::IsModel() && !(machine->machine.Held() == machine->at_start))
    Complain("the fakes' COM objects or references were not all given back");
  if (SUCCEEDED(machine->com)) CoUninitialize();
  delete machine;
#ifdef OSTREL_PLATFORM_MODEL
  model::SetUnsupportedHandler(nullptr);
#endif
  Machine::SetLeakReporter(nullptr);
  return g_Unclean ? 0 : 1;
}

int C_MACHINE_CALL c_machine_is_model(void) { return Machine::IsModel() ? 1 : 0; }

int C_MACHINE_CALL c_machine_load_reg(c_machine* machine, const char* text) {
  return machine->machine.LoadReg(text) ? 1 : 0;
}

void C_MACHINE_CALL c_machine_add_render_endpoint(c_machine* machine, const char* guid, int notify) {
  machine->machine.AddRenderEndpoint(Widen(guid), DEVICE_STATE_ACTIVE, notify != 0);
}

int C_MACHINE_CALL c_machine_set_default_render_endpoint(c_machine* machine, int role,
                                                         const char* device_id) {
  bool done = true;
  for (int each = eConsole; each <= eCommunications; ++each)
    if (role < 0 || role == each)
      done = machine->machine.SetDefaultEndpoint(eRender, static_cast<ERole>(each), Widen(device_id)) && done;
  return done ? 1 : 0;
}

int C_MACHINE_CALL c_machine_wait_for_notifications(c_machine* machine) {
  return machine->machine.WaitForNotifications() ? 1 : 0;
}

int C_MACHINE_CALL c_machine_fail_audio_method(c_machine* machine, const char* method, int n) {
  return machine->machine.FailAudioMethod(method, n, E_FAIL) ? 1 : 0;
}

int C_MACHINE_CALL c_machine_registered_clients(c_machine* machine) {
  int count = 0;
  while (machine->machine.RegisteredClient(static_cast<size_t>(count))) ++count;
  return count;
}

void C_MACHINE_CALL c_machine_set_apo_endpoint(c_machine* machine, const char* registry_path,
                                               int headset) {
  ostrel_testing::FakeApoEndpoint endpoint;
  endpoint.registry_path = Widen(registry_path);
  endpoint.headset = headset != 0;
  machine->machine.SetApoEndpoints({endpoint});
}

void C_MACHINE_CALL c_machine_set_apo_headset(c_machine* machine, int headset) {
  machine->machine.SetApoHeadset(0, headset != 0);
}

int C_MACHINE_CALL c_machine_add_file(c_machine* machine, const char* path) {
  return machine->machine.AddFile(Widen(path)) ? 1 : 0;
}

int C_MACHINE_CALL c_machine_common_app_data(c_machine* machine, char* buffer, size_t size) {
  return CopyNarrow(machine->machine.CommonAppData(), buffer, size) ? 1 : 0;
}

int C_MACHINE_CALL c_machine_read_string(c_machine*, const char* key, const char* name, char* buffer,
                                         size_t size) {
  String text;
  if (!ostrel_testing::ReadStringInView(HKEY_LOCAL_MACHINE, Widen(key), Widen(name), &text,
                                        ostrel_testing::kNativeView))
    return 0;
  return CopyNarrow(text, buffer, size) ? 1 : 0;
}

int C_MACHINE_CALL c_machine_read_dword(c_machine*, const char* key, const char* name,
                                        unsigned long* value) {
  DWORD read = 0;
  if (value == nullptr || !ostrel_testing::ReadDwordInView(HKEY_LOCAL_MACHINE, Widen(key), Widen(name), &read,
                                                           ostrel_testing::kNativeView))
    return 0;
  *value = read;
  return 1;
}

}  // extern "C"
