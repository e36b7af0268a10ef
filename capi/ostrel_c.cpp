// The C interface (ostrel/ostrel_c.h), the library's whole boundary: handles over the library's
// own classes (Ostrel::detail), and the line at which every C++ exception ends as the operation's
// neutral answer. The C++ classes that hosts use are inline code over these functions, in the
// public headers, compiled with the host's own compiler and runtime.
#include "ostrel/ostrel_c.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "ostrel/FormFactor.h"
#include "ostrel/Text.h"

#include "common/no_throw.h"
#include "common/trace.h"
#include "notify/audio_notify.h"
#include "notify/notification_callback.h"
#include "query/audio_support.h"

static_assert(std::is_same<ostrel_char, Ostrel::Char>::value,
              "the C text type is the C++ interface's character");
static_assert(static_cast<int>(OSTREL_FF_INTERNAL_SPEAKERS) == Ostrel::kFF_InternalSpeakers &&
                  static_cast<int>(OSTREL_FF_EXTERNAL_SPEAKERS) == Ostrel::kFF_ExternalSpeakers &&
                  static_cast<int>(OSTREL_FF_HEADPHONES) == Ostrel::kFF_Headphones &&
                  static_cast<int>(OSTREL_FF_NUM_FORM_FACTORS) == Ostrel::kFF_NumFormFactors,
              "the C form factors are the C++ ones");

namespace {

using Ostrel::NeutralOnThrow;
using Ostrel::NothingOnThrow;
using Ostrel::String;

// The callbacks struct as its first version ended: a host's size must reach this far. Later
// members go after it, so this stays what it is when the struct grows.
constexpr size_t kFirstCallbacksSize =
    offsetof(ostrel_callbacks, device_added) + sizeof(ostrel_callbacks::device_added);

// The host's callbacks behind the C++ callback interface. The service's gate, which every call
// passes, decides when none of them may run any more; the context's own end is the release's
// (FreeHandle, below).
class HostCallbacks final : public Ostrel::detail::NotificationCallback {
 public:
  explicit HostCallbacks(const ostrel_callbacks& callbacks) : m_Callbacks(callbacks) {}

  void DefaultDeviceChanged(const String& device_id) override {
    if (m_Callbacks.default_device_changed)
      m_Callbacks.default_device_changed(m_Callbacks.context, device_id.c_str());
  }
  void SpeakerTypeChangedInRegistry(const String& reg_path, Ostrel::FormFactor new_form_factor) override {
    if (m_Callbacks.speaker_type_changed_in_registry)
      m_Callbacks.speaker_type_changed_in_registry(m_Callbacks.context, reg_path.c_str(),
                                                   static_cast<ostrel_form_factor>(new_form_factor));
  }
  void DeviceAdded(const String& device_id) override {
    if (m_Callbacks.device_added) m_Callbacks.device_added(m_Callbacks.context, device_id.c_str());
  }

 private:
  const ostrel_callbacks m_Callbacks;
};

// Writes the text that `answer` gives into the host's buffer, as ostrel_result says. An answer
// that throws gives the empty text.
template <typename Answer>
ostrel_result ReturnText(ostrel_char* buffer, size_t* chars, Answer answer) noexcept {
  if (chars == nullptr || (buffer == nullptr && *chars != 0)) return OSTREL_INVALID_ARGUMENT;
  String text;
  try {
    text = answer();
  } catch (...) {
    text.clear();
  }
  const size_t capacity = *chars;
  *chars = text.size() + 1;
  if (capacity < text.size() + 1) {
    if (capacity > 0) buffer[0] = 0;
    return OSTREL_BUFFER_TOO_SMALL;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return OSTREL_OK;
}

}  // namespace

struct ostrel_support {
  Ostrel::detail::AudioSupport object;
};

struct ostrel_notify {
  ostrel_notify(const ostrel_callbacks& callbacks, const String& registry_path,
                bool register_for_device_notifications, bool monitor_ep_settings)
      : context(callbacks.context),
        release_context(callbacks.release_context),
        service(std::make_shared<HostCallbacks>(callbacks), registry_path, register_for_device_notifications,
                monitor_ep_settings) {}

  void* const context;
  void(OSTREL_CALL* const release_context)(void* context);
  Ostrel::detail::AudioNotify service;
};

namespace {

// The end of a handle, once no call of its service runs or can start: on the host's thread
// before ostrel_notify_release returns, or on the service's finisher after a release from inside
// a callback. The host hears of it last, and may free its context then.
void FreeHandle(void* handle) noexcept {
  auto* notify = static_cast<ostrel_notify*>(handle);
  void* const context = notify->context;
  const auto release_context = notify->release_context;
  delete notify;
  if (release_context) release_context(context);
}

}  // namespace

extern "C" {

int OSTREL_CALL ostrel_version(void) { return OSTREL_VERSION; }

// The trace sink takes the host's listener as it is.
void OSTREL_CALL ostrel_set_trace_listener(ostrel_trace_listener listener, void* context) {
  NothingOnThrow([&] { Ostrel::detail::SetTraceListener(listener, context, nullptr); });
}

void OSTREL_CALL ostrel_set_trace_listener_with_release(ostrel_trace_listener listener, void* context,
                                                        ostrel_trace_release release) {
  NothingOnThrow([&] { Ostrel::detail::SetTraceListener(listener, context, release); });
}

// ---- The query helper ----

ostrel_support* OSTREL_CALL ostrel_support_create(void) {
  return NeutralOnThrow<ostrel_support*>(nullptr, [] { return new ostrel_support; });
}

int OSTREL_CALL ostrel_support_is_vendor_id(ostrel_support* support, const ostrel_char* apo_reg_path,
                                            const ostrel_char* vendor_id) {
  if (support == nullptr || apo_reg_path == nullptr || vendor_id == nullptr) return 0;
  return NeutralOnThrow(0, [&] { return support->object.IsVendorID(apo_reg_path, vendor_id) ? 1 : 0; });
}

ostrel_result OSTREL_CALL ostrel_support_get_endpoint_guid_from_apo_endpoint(
    ostrel_support* support, const ostrel_char* apo_reg_path, ostrel_char* buffer, size_t* chars) {
  return ReturnText(buffer, chars, [&] {
    if (support == nullptr || apo_reg_path == nullptr) return String();
    return support->object.GetEndpointGuidFromAPOEndpoint(apo_reg_path);
  });
}

ostrel_form_factor OSTREL_CALL ostrel_support_get_endpoint_form_factor(ostrel_support* support,
                                                                       const ostrel_char* device_id) {
  if (support == nullptr || device_id == nullptr) return OSTREL_FF_NUM_FORM_FACTORS;
  return NeutralOnThrow<ostrel_form_factor>(OSTREL_FF_NUM_FORM_FACTORS,
                                     [&] { return support->object.GetEndpointFormFactor(device_id); });
}

void OSTREL_CALL ostrel_support_dispose(ostrel_support* support) {
  if (support != nullptr) NothingOnThrow([&] { support->object.Dispose(); });
}

void OSTREL_CALL ostrel_support_release(ostrel_support* support) {
  if (support == nullptr) return;
  NothingOnThrow([&] { support->object.Dispose(); });
  delete support;
}

// ---- The notification service ----

ostrel_notify* OSTREL_CALL ostrel_notify_create(const ostrel_callbacks* callbacks,
                                                const ostrel_char* registry_path,
                                                int register_for_device_notifications,
                                                int monitor_ep_settings) {
  if (registry_path == nullptr) return nullptr;
  if (callbacks != nullptr && callbacks->size < kFirstCallbacksSize) return nullptr;
  return NeutralOnThrow<ostrel_notify*>(nullptr, [&] {
    ostrel_callbacks known = {};
    if (callbacks != nullptr) std::memcpy(&known, callbacks, std::min(callbacks->size, sizeof(known)));
    known.size = sizeof(known);
    // A service that cannot be made whole is not made: nothing of it is left, and the host is told
    // by the null handle.
    return new ostrel_notify(known, registry_path, register_for_device_notifications != 0,
                             monitor_ep_settings != 0);
  });
}

ostrel_result OSTREL_CALL ostrel_notify_registry_path(const ostrel_notify* notify, ostrel_char* buffer,
                                                      size_t* chars) {
  return ReturnText(buffer, chars, [&] {
    return notify == nullptr ? String() : notify->service.RegistryPath();
  });
}

void OSTREL_CALL ostrel_notify_shutdown_notifications(ostrel_notify* notify) {
  if (notify != nullptr) notify->service.ShutdownNotifications();
}

void OSTREL_CALL ostrel_notify_dispose(ostrel_notify* notify) {
  if (notify != nullptr) notify->service.Dispose();
}

void OSTREL_CALL ostrel_notify_release(ostrel_notify* notify) {
  if (notify != nullptr) notify->service.Release(&FreeHandle, notify);
}

ostrel_form_factor OSTREL_CALL ostrel_notify_get_endpoint_form_factor(ostrel_notify* notify,
                                                                      const ostrel_char* apo_reg_path) {
  if (notify == nullptr || apo_reg_path == nullptr) return OSTREL_FF_NUM_FORM_FACTORS;
  return NeutralOnThrow<ostrel_form_factor>(OSTREL_FF_NUM_FORM_FACTORS,
                                     [&] { return notify->service.GetEndpointFormFactor(apo_reg_path); });
}

ostrel_form_factor OSTREL_CALL ostrel_notify_get_default_endpoint_form_factor(ostrel_notify* notify) {
  if (notify == nullptr) return OSTREL_FF_NUM_FORM_FACTORS;
  return NeutralOnThrow<ostrel_form_factor>(OSTREL_FF_NUM_FORM_FACTORS,
                                     [&] { return notify->service.GetEndpointFormFactor(); });
}

int OSTREL_CALL ostrel_notify_is_default_endpoint(ostrel_notify* notify, const ostrel_char* device_id) {
  if (notify == nullptr || device_id == nullptr) return 0;
  return NeutralOnThrow(0, [&] { return notify->service.IsDefaultEndpoint(device_id); });
}

void OSTREL_CALL ostrel_notify_setup_config_files(ostrel_notify* notify) {
  if (notify != nullptr) NothingOnThrow([&] { notify->service.SetupConfigFiles(); });
}

}  // extern "C"
