// What the library's tests share: a host callback that records what it is told, the trace texts,
// COM on the test thread, and short registry helpers written against the Win32 API.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/owners.h"
#include "ostrel/Trace.h"
#include "ostrel/Ostrel.h"
#include "platform/win32.h"
#include "testing/com_scope.h"
#include "testing/machine.h"
#include "testing/names.h"
#include "testing/native_view.h"
#include "testing/text.h"
#include "testing/wait.h"

namespace ostrel_tests {

using Ostrel::FormFactor;
using Ostrel::kFF_ExternalSpeakers;
using Ostrel::kFF_Headphones;
using Ostrel::kFF_InternalSpeakers;
using Ostrel::kFF_NumFormFactors;
using String = Ostrel::String;
using ostrel_testing::Holdings;
using ostrel_testing::Machine;
using ostrel_testing::Narrow;
using ostrel_testing::TextBytes;
using ostrel_testing::WaitUntil;
// Registry paths, value names and the keys of an endpoint, as testing/names.h spells them.
using namespace ostrel_testing::names;

// Bounds every wait of a test, so that a hang fails instead of stalling the run.
inline constexpr std::chrono::milliseconds kPatience{5000};

struct Call {
  std::string name;  // "DefaultDeviceChanged", "SpeakerTypeChangedInRegistry", "DeviceAdded"
  String text;       // the device id or the reg path
  int form_factor = -1;
  DWORD thread = 0;
  bool operator==(const Call& other) const {
    return name == other.name && text == other.text && form_factor == other.form_factor;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << call.name << "(" << Narrow(call.text)
             << (call.form_factor >= 0 ? ", " + std::to_string(call.form_factor) : "") << ")";
}

// The host's callback: records every call with the thread it came on.
class RecordingCallback : public Ostrel::NotificationCallback {
 public:
  void DefaultDeviceChanged(const String& device_id) override { Add({"DefaultDeviceChanged", device_id}); }
  void SpeakerTypeChangedInRegistry(const String& reg_path, FormFactor new_form_factor) override {
    Add({"SpeakerTypeChangedInRegistry", reg_path, static_cast<int>(new_form_factor)});
  }
  void DeviceAdded(const String& device_id) override { Add({"DeviceAdded", device_id}); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Calls;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Calls.size();
  }
  // Waits until at least `count` calls have come; false when they do not come in time.
  bool WaitForCount(size_t count, std::chrono::milliseconds patience = kPatience) const {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, patience, [&] { return m_Calls.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.clear();
  }
  // Runs inside every call, on the calling thread, before it is recorded.
  void SetHook(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Hook = std::move(hook);
  }

 private:
  void Add(Call call) {
    call.thread = GetCurrentThreadId();
    std::function<void(const Call&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      hook = m_Hook;
    }
    if (hook) hook(call);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.push_back(std::move(call));
    m_Changed.notify_all();
  }

  mutable std::mutex m_Lock;
  mutable std::condition_variable m_Changed;
  std::vector<Call> m_Calls;
  std::function<void(const Call&)> m_Hook;
};

inline Call SpeakerTypeCall(const String& reg_path, FormFactor form_factor) {
  return {"SpeakerTypeChangedInRegistry", reg_path, static_cast<int>(form_factor)};
}

// Collects the library's trace texts while it lives.
class TraceRecorder {
 public:
  TraceRecorder() { Ostrel::SetTraceListener(&TraceRecorder::Receive, this); }
  ~TraceRecorder() { Ostrel::SetTraceListener(nullptr, nullptr); }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  std::vector<String> Texts() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Texts;
  }
  bool Contains(const String& text) const {
    for (const String& seen : Texts())
      if (seen == text) return true;
    return false;
  }
  size_t CountStartingWith(const String& prefix) const {
    size_t count = 0;
    for (const String& seen : Texts())
      if (seen.compare(0, prefix.size(), prefix) == 0) ++count;
    return count;
  }
  bool WaitFor(const String& text, std::chrono::milliseconds patience = kPatience) const {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, patience, [&] {
      for (const String& seen : m_Texts)
        if (seen == text) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Texts.clear();
  }

 private:
  static void Receive(const String& text, void* context) {
    auto* self = static_cast<TraceRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->m_Lock);
    self->m_Texts.push_back(text);
    self->m_Changed.notify_all();
  }

  mutable std::mutex m_Lock;
  mutable std::condition_variable m_Changed;
  std::vector<String> m_Texts;
};

// COM on the test thread, as the host has it.
using ostrel_testing::ComScope;

// ---- Registry helpers ----
//
// Under HKEY_LOCAL_MACHINE, in the native registry view by default: the tests set up and look at
// the audio stack's data where Windows keeps it (see testing/native_view.h). A test that means
// the process's own view passes 0 as `view`.

using ostrel_testing::kNativeView;

inline void SetRaw(const String& path, const String& name, DWORD type, const void* data, DWORD bytes,
                   REGSAM view = kNativeView) {
  ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::SetValueInView(HKEY_LOCAL_MACHINE, path, name, type, data, bytes, view))
      << Narrow(path) << " " << Narrow(name);
}

inline void SetDword(const String& path, const String& name, DWORD value, REGSAM view = kNativeView) {
  SetRaw(path, name, REG_DWORD, &value, sizeof(value), view);
}

inline void SetString(const String& path, const String& name, const String& value, DWORD type = REG_SZ,
                      REGSAM view = kNativeView) {
  ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::SetStringInView(HKEY_LOCAL_MACHINE, path, name, value, view, type))
      << Narrow(path) << " " << Narrow(name);
}

inline void DeleteValue(const String& path, const String& name, REGSAM view = kNativeView) {
  Ostrel::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | view, key.put()) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key.get(), name.c_str());
}

inline void DeleteTree(const String& path, REGSAM view = kNativeView) {
  ostrel_testing::DeleteTreeInView(HKEY_LOCAL_MACHINE, path, view);
}

// The value's type and raw bytes, or false when it cannot be read.
inline bool ReadRaw(const String& path, const String& name, DWORD* type, std::vector<BYTE>* data,
                    REGSAM view = kNativeView) {
  return ostrel_testing::ReadValueInView(HKEY_LOCAL_MACHINE, path, name, type, data, view);
}

inline bool ReadDwordValue(const String& path, const String& name, DWORD* value, REGSAM view = kNativeView) {
  return ostrel_testing::ReadDwordInView(HKEY_LOCAL_MACHINE, path, name, value, view);
}

inline bool ReadStringValue(const String& path, const String& name, String* value, REGSAM view = kNativeView) {
  return ostrel_testing::ReadStringInView(HKEY_LOCAL_MACHINE, path, name, value, view);
}

// ---- Waiting and timing ----

// How long something took, for bounds on operations that must return promptly.
class Stopwatch {
 public:
  Stopwatch() : m_Start(std::chrono::steady_clock::now()) {}
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 m_Start);
  }

 private:
  std::chrono::steady_clock::time_point m_Start;
};

// Creates the key (and its parents) under HKEY_LOCAL_MACHINE without values.
inline void CreateKey(const String& path, REGSAM view = kNativeView) {
  ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::CreateKeyInView(HKEY_LOCAL_MACHINE, path, view)) << Narrow(path);
}

// ---- Notification service ----

// The subsystem id of the codec that SetCodecVendor gives an endpoint.
inline const String kCodecSsid = TEXT("17AA2211");

// Gives the render endpoint `guid` a codec of `vendor` ("VEN_14F1", ...).
inline void SetCodecVendor(const String& guid, const String& vendor) {
  SetString(Properties(guid), kHardwareIdValue,
            TEXT("HDAUDIO\\FUNC_01&") + vendor + TEXT("&DEV_50F4&SUBSYS_") + kCodecSsid + TEXT("&REV_1000"));
}

// Makes the render endpoint `guid` (there, or yet to arrive) one that provisioning writes to: a
// "VEN_14F1" codec, the marker, and its preset file under both of its names, whichever the system
// asks for.
inline void MakeProvisionable(Machine& machine, const String& guid) {
  SetCodecVendor(guid, TEXT("VEN_14F1"));
  SetDword(Properties(guid), kMarkerValue, 1);
  for (bool variant_81 : {false, true}) machine.AddFile(PresetFile(machine.CommonAppData(), kCodecSsid, variant_81));
}

// Whether the endpoint has been provisioned: its preset path is written.
inline bool Provisioned(const String& guid) {
  String path;
  return ReadStringValue(Properties(guid), kPresetPathValue, &path);
}

// The endpoint's APO settings key, where the headset watcher can open it for its write, without
// a speaker-type value: the machine fixture on Windows clears the test's trees, but a test may
// have made the key without the value on purpose.
inline void CreateApoSettingsKey(const String& path) {
  CreateKey(path);
  DeleteValue(path, kSpeakerValue);
}

// The APO settings value where the headset watcher writes it.
inline bool ReadHeadsetValue(const String& path, DWORD* value) {
  return ReadDwordValue(path, kSpeakerValue, value);
}

// A machine for the tests of the service as a whole: one render endpoint `guid` with a "VEN_14F1"
// codec, its APO settings value at external speakers and its driver's flags at 0, and the APO
// component describing it with no headset; the host's callback, and the library's texts.
class ServiceMachineTest : public ::testing::Test {
 protected:
  explicit ServiceMachineTest(const String& guid) : m_Guid(guid), m_Path(ApoPath(guid)) {}

  void SetUp() override {
    m_DeviceId = m_Machine.AddRenderEndpoint(m_Guid);
    SetCodecVendor(m_Guid, TEXT("VEN_14F1"));
    SetDword(m_Path, kSpeakerValue, 3);
    SetDword(FxProperties(m_Guid), kHeadphoneMode, 0);
    SetDword(FxProperties(m_Guid), kInternalMode, 0);
    m_Machine.SetApoEndpoints({{m_Path, false}});
  }

  Machine m_Machine;
  ComScope m_Com;
  TraceRecorder m_Trace;
  std::shared_ptr<RecordingCallback> m_Host = std::make_shared<RecordingCallback>();
  const String m_Guid;
  const String m_Path;
  String m_DeviceId;
};

// ---- Endpoint queries and preset provisioning ----

// A value under HKEY_CLASSES_ROOT, in the native view by default (the APO component registers its
// 64-bit server there); `name` empty sets the key's default value.
inline void SetClassesRootString(const String& path, const String& name, const String& value,
                                 DWORD type = REG_SZ, REGSAM view = kNativeView) {
  ASSERT_EQ(ERROR_SUCCESS, ostrel_testing::SetStringInView(HKEY_CLASSES_ROOT, path, name, value, view, type))
      << Narrow(path) << " " << Narrow(name);
}

inline void DeleteClassesRootTree(const String& path, REGSAM view = kNativeView) {
  ostrel_testing::DeleteTreeInView(HKEY_CLASSES_ROOT, path, view);
}

}  // namespace ostrel_tests

namespace ostrel_testing {
inline void PrintTo(const Holdings& held, std::ostream* out) {
  *out << "{keys " << held.open_keys << ", handles " << held.open_handles << ", com "
       << held.com_objects << ", cotaskmem " << held.cotaskmem_blocks << ", bstrs " << held.bstrs
       << "}";
}
}  // namespace ostrel_testing
