// The host's callback of one service behind the gate through which every call of it passes, from
// the device notification client and from the speaker-type watcher alike: the shutdown closes
// the gate, so that nothing reaches the host afterwards, and the record of the calls running
// (common/host_calls.h) tells whether an operation of the host comes from inside one of them.
#pragma once

#include <memory>

#include "common/host_calls.h"
#include "notify/notification_callback.h"

namespace Ostrel {

class HostGate final : public detail::NotificationCallback {
 public:
  explicit HostGate(std::shared_ptr<detail::NotificationCallback> host) : m_Host(std::move(host)) {}

  // Each passes the call on unless the gate is closed.
  void DefaultDeviceChanged(const String& device_id) override;
  void SpeakerTypeChangedInRegistry(const String& reg_path, FormFactor new_form_factor) override;
  void DeviceAdded(const String& device_id) override;

  // From now on no call reaches the host; calls already running go on. Never opened again.
  void Close() { m_Calls.Close(); }
  bool Closed() const { return m_Calls.Closed(); }
  // Closes, then waits until no call runs on another thread; without time-out.
  void CloseAndWait();
  // Whether the calling thread is inside a call of the host that passed this gate.
  bool InsideOnThisThread() const { return m_Calls.InsideOnThisThread(); }

 private:
  const std::shared_ptr<detail::NotificationCallback> m_Host;
  HostCallOwner m_Calls;
};

}  // namespace Ostrel
