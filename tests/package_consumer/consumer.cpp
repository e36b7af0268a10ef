// The smallest host: it builds against the installed headers and links the installed library.
#include <cstdio>
#include <memory>

#include <ostrel/Ostrel.h>

class Host : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const Ostrel::String&) override {}
  void SpeakerTypeChangedInRegistry(const Ostrel::String&, Ostrel::FormFactor) override {}
  void DeviceAdded(const Ostrel::String&) override {}
};

int main() {
  Ostrel::AudioSupport support;
  bool vendor = support.IsVendorID(Ostrel::String(), Ostrel::String());
  support.Dispose();
  std::printf("consumer linked; vendor test %s\n", vendor ? "true" : "false");
  (void)std::make_shared<Host>();
  return 0;
}
