// The trace listener that a host may set: what it is given, on which threads, and that replacing
// it is safe for the context of the listener it replaces.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support.h"
#ifdef OSTREL_PLATFORM_MODEL
#  include "platform/model/model.h"
#endif

namespace ostrel_tests {
namespace {

const String kGuid = TEXT("{9C4E2A71-5B38-4D06-A1F9-7E3C5B2D8A40}");

// A listener whose first call waits until the test lets it go, and which counts the calls that
// start after the setter of another listener has returned.
struct HeldListener {
  std::mutex lock;
  std::condition_variable changed;
  bool first_inside = false;
  bool released = false;
  std::atomic<bool> replaced{false};
  std::atomic<int> calls_after_replacement{0};

  static void Listen(const String&, void* context) {
    auto* self = static_cast<HeldListener*>(context);
    if (self->replaced) ++self->calls_after_replacement;
    std::unique_lock<std::mutex> hold(self->lock);
    if (self->first_inside) return;
    self->first_inside = true;
    self->changed.notify_all();
    self->changed.wait_for(hold, kPatience, [&] { return self->released; });
  }
};

// Once SetTraceListener has returned, no call of the listener it replaced is running or starts:
// the setter waits for a call in progress.
TEST(TraceListenerTest, ReplacingTheListenerWaitsForItsCallInProgress) {
  Machine machine;
  auto held = std::make_unique<HeldListener>();
  Ostrel::SetTraceListener(&HeldListener::Listen, held.get());
  // The service's constructor sends its first text on the thread that makes it.
  std::thread host([&] {
    ComScope com;
    Ostrel::AudioNotify service(std::make_shared<RecordingCallback>(), ApoPath(kGuid), false, false);
    service.Dispose();
  });
  {
    std::unique_lock<std::mutex> hold(held->lock);
    ASSERT_TRUE(held->changed.wait_for(hold, kPatience, [&] { return held->first_inside; }));
  }
  std::atomic<bool> set{false};
  std::thread setter([&] {
    Ostrel::SetTraceListener(nullptr, nullptr);
    held->replaced = true;
    set = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(set) << "SetTraceListener returned while the old listener was still running";
  {
    std::lock_guard<std::mutex> hold(held->lock);
    held->released = true;
  }
  held->changed.notify_all();
  setter.join();
  host.join();
  EXPECT_TRUE(set);
  EXPECT_EQ(0, held->calls_after_replacement) << "the old listener was called after its replacement";
  held.reset();  // its context may go now
}

// A listener may call the library; what that sends comes to the listener too.
TEST(TraceListenerTest, AListenerMayCallTheLibrary) {
  Machine machine;
  ComScope com;
  machine.AddRenderEndpoint(kGuid);
  SetDword(FxProperties(kGuid), kInternalMode, 1);
  struct Nested {
    std::mutex lock;
    std::vector<String> texts;
    std::atomic<bool> asked{false};
  } nested;
  Ostrel::SetTraceListener(
      [](const String& text, void* context) {
        auto* self = static_cast<Nested*>(context);
        if (text.compare(0, 25, TEXT("AudioNotify, reg path is ")) == 0 && !self->asked.exchange(true)) {
          Ostrel::AudioSupport support;
          support.GetEndpointFormFactor(RenderDeviceId(kGuid));
        }
        std::lock_guard<std::mutex> hold(self->lock);
        self->texts.push_back(text);
      },
      &nested);
  Ostrel::AudioNotify service(std::make_shared<RecordingCallback>(), ApoPath(kGuid), false, false);
  service.Dispose();
  Ostrel::SetTraceListener(nullptr, nullptr);
  bool nested_text = false;
  for (const String& text : nested.texts) nested_text = nested_text || text == TEXT("Read speaker type: 0");
  EXPECT_TRUE(nested_text) << "the nested text was lost";
}

// A preset-registration thread runs the listener on its small stack: a listener that uses a few
// kilobytes of it there is fine.
TEST(TraceListenerTest, AListenerMayUseAFewKilobytesOfStackOnAPresetThread) {
  Machine machine;
  ComScope com;
  struct StackUser {
    std::atomic<int> preset_texts{0};
    std::atomic<unsigned> checksum{0};
  } user;
  Ostrel::SetTraceListener(
      [](const String& text, void* context) {
        auto* self = static_cast<StackUser*>(context);
        if (text.compare(0, 24, TEXT("InitRegistry for device ")) != 0) return;
        constexpr size_t kBytes = 16 * 1024;
        volatile unsigned char scratch[kBytes];
        for (size_t i = 0; i < kBytes; ++i) scratch[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned sum = 0;
        for (size_t i = 0; i < kBytes; i += 512) sum += scratch[i];
        self->checksum = sum;
        ++self->preset_texts;
      },
      &user);
  {
    auto host = std::make_shared<RecordingCallback>();
    Ostrel::AudioNotify service(host, ApoPath(kGuid), true, false);
    machine.AddRenderEndpoint(kGuid, DEVICE_STATE_ACTIVE, true);
    ASSERT_TRUE(host->WaitForCount(1));
    EXPECT_TRUE(WaitUntil([&] { return user.preset_texts == 1; }));
    service.Dispose();
  }
  Ostrel::SetTraceListener(nullptr, nullptr);
  EXPECT_NE(0u, user.checksum.load());
#ifdef OSTREL_PLATFORM_MODEL
  EXPECT_TRUE(WaitUntil([] { return model::GetCounts().running_threads == 0; }));
#endif
}

// The C++ listener's binding belongs to the library once set: whichever interface replaces the
// listener, the library releases the binding through the header's own code (a sanitizer's leak
// check sees one that was never released), and only the listener set now hears the texts.
TEST(TraceListenerTest, AListenerReplacedThroughEitherInterfaceHearsNothingMore) {
  Machine machine;
  ComScope com;
  struct Counter {
    std::atomic<int> texts{0};
    static void Count(const String&, void* context) { ++static_cast<Counter*>(context)->texts; }
  };
  const auto service_texts = [] {
    Ostrel::AudioNotify service(std::make_shared<RecordingCallback>(), ApoPath(kGuid), false, false);
    service.Dispose();
  };
  Counter replaced_by_c, replaced_by_cxx;
  Ostrel::SetTraceListener(&Counter::Count, &replaced_by_c);
  service_texts();
  EXPECT_GT(replaced_by_c.texts.load(), 0);
  ostrel_set_trace_listener(nullptr, nullptr);
  const int heard = replaced_by_c.texts;
  service_texts();
  EXPECT_EQ(heard, replaced_by_c.texts.load());

  Ostrel::SetTraceListener(&Counter::Count, &replaced_by_cxx);
  Ostrel::SetTraceListener(nullptr, nullptr);
  service_texts();
  EXPECT_EQ(0, replaced_by_cxx.texts.load());
  EXPECT_EQ(heard, replaced_by_c.texts.load());
}

}  // namespace
}  // namespace ostrel_tests
