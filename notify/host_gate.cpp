#include "notify/host_gate.h"

namespace Ostrel {

void HostGate::DefaultDeviceChanged(const String& device_id) {
  HostCallScope call(m_Calls);
  if (call) m_Host->DefaultDeviceChanged(device_id);
}

void HostGate::SpeakerTypeChangedInRegistry(const String& reg_path, FormFactor new_form_factor) {
  HostCallScope call(m_Calls);
  if (call) m_Host->SpeakerTypeChangedInRegistry(reg_path, new_form_factor);
}

void HostGate::DeviceAdded(const String& device_id) {
  HostCallScope call(m_Calls);
  if (call) m_Host->DeviceAdded(device_id);
}

void HostGate::CloseAndWait() {
  m_Calls.Close();
  m_Calls.WaitForCallsElsewhere();
}

}  // namespace Ostrel
