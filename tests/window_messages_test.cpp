// Windows and message queues as a thread with a single-threaded apartment relies on them: a
// message-only window, messages posted to it and to its thread, messages sent to it from another
// thread, and the wait that wakes on them. Written against the Win32 API alone, so that the same
// tests check the model natively and Windows in the Windows build; the model-only part at the
// end checks fault injection, accounting, the clock and what the model refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#ifndef _WIN32
#  include "platform/model/model.h"
#endif

namespace {

constexpr DWORD kPatienceMs = 5000;
constexpr DWORD kSentinel = 0xdeadbeef;
constexpr UINT kPing = WM_APP + 1;
constexpr UINT kPong = WM_APP + 2;

// What a test window's procedure saw: the messages of its creation and destruction and the
// program's own (the others that Windows sends a new window are left out), with the thread each
// came on. It answers a program message with its wParam + 1.
struct Seen {
  UINT message;
  WPARAM wparam;
  DWORD thread;
};
thread_local std::vector<Seen>* t_Seen = nullptr;  // the recording of the window's own thread

bool Recorded(UINT message) {
  return message == WM_NCCREATE || message == WM_CREATE || message == WM_DESTROY ||
         message == WM_NCDESTROY || message >= WM_APP;
}

LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (t_Seen && Recorded(message)) t_Seen->push_back({message, wparam, GetCurrentThreadId()});
  if (message == WM_CREATE) {
    // The creation's argument reaches the procedure.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    if (create->lpCreateParams != &t_Seen) return -1;
  }
  if (message >= WM_APP) return static_cast<LRESULT>(wparam + 1);
  return DefWindowProcW(window, message, wparam, lparam);
}

const WCHAR kClassName[] = TEXT("OstrelTestWindow");

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&RecordingProcedure), &module);
  return module;
}

ATOM RegisterTestClass(LPCWSTR name = kClassName) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &RecordingProcedure;
  window_class.hInstance = ThisModule();
  window_class.lpszClassName = name;
  return RegisterClassExW(&window_class);
}

// A message-only window of the calling thread, whose procedure records into `seen`.
HWND CreateTestWindow(std::vector<Seen>& seen) {
  t_Seen = &seen;
  return CreateWindowExW(0, kClassName, TEXT("test"), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                         &t_Seen);
}

std::vector<UINT> Messages(const std::vector<Seen>& seen) {
  std::vector<UINT> messages;
  for (const Seen& s : seen) messages.push_back(s.message);
  return messages;
}

// The program messages waiting in the calling thread's queue, taken off it in order.
std::vector<MSG> TakeAll() {
  std::vector<MSG> taken;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    if (message.message >= WM_APP || message.message == WM_QUIT) taken.push_back(message);
  return taken;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    model::Reset();
#endif
    ASSERT_NE(0, RegisterTestClass());
  }
  void TearDown() override {
    for (HWND window : m_Windows)
      if (IsWindow(window)) DestroyWindow(window);
    UnregisterClassW(kClassName, ThisModule());
    for (HANDLE handle : m_Handles) CloseHandle(handle);
    t_Seen = nullptr;
#ifndef _WIN32
    model::Reset();
#endif
  }
  HWND NewWindow() {
    HWND window = CreateTestWindow(m_Seen);
    EXPECT_NE(nullptr, window);
    m_Windows.push_back(window);
    return window;
  }
  HANDLE NewEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(nullptr, event);
    m_Handles.push_back(event);
    return event;
  }
  HANDLE Keep(HANDLE handle) {
    m_Handles.push_back(handle);
    return handle;
  }

  std::vector<Seen> m_Seen;
  std::vector<HWND> m_Windows;
  std::vector<HANDLE> m_Handles;
};

// ---- Windows and classes -------------------------------------------------------------------------

TEST_F(MessagesTest, AWindowIsToldOfItsCreationAndItsDestruction) {
  HWND window = NewWindow();
  ASSERT_NE(nullptr, window);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ((std::vector<UINT>{WM_NCCREATE, WM_CREATE}), Messages(m_Seen));
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ((std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}), Messages(m_Seen));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  SetLastError(kSentinel);
  EXPECT_FALSE(PostMessageW(window, kPing, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());

  // WM_CLOSE, left to the default procedure, destroys the window.
  window = NewWindow();
  DWORD_PTR answer = kSentinel;
  ASSERT_NE(0, SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_BLOCK, kPatienceMs, &answer));
  EXPECT_EQ(0u, answer);
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(MessagesTest, AClassIsRegisteredOnceAndKeptWhileItHasWindows) {
  SetLastError(kSentinel);
  EXPECT_EQ(0, RegisterTestClass());
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
  // Class names are compared without regard to case.
  EXPECT_EQ(0, RegisterTestClass(TEXT("OSTRELTESTWINDOW")));
  SetLastError(kSentinel);
  EXPECT_EQ(nullptr, CreateWindowExW(0, TEXT("OstrelNoSuchClass"), TEXT("test"), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, ThisModule(), nullptr));
  std::vector<DWORD> errors{ERROR_CANNOT_FIND_WND_CLASS};
#ifdef _WIN32
  errors.push_back(ERROR_CLASS_DOES_NOT_EXIST);  // what Wine 8 answers
#endif
  EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), GetLastError())) << GetLastError();

  HWND window = NewWindow();
  SetLastError(kSentinel);
  EXPECT_FALSE(UnregisterClassW(kClassName, ThisModule()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS), GetLastError());
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClassW(TEXT("ostreltestwindow"), ThisModule()));
  SetLastError(kSentinel);
  EXPECT_FALSE(UnregisterClassW(kClassName, ThisModule()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST), GetLastError());
}

// ---- Posted messages -------------------------------------------------------------------------------

TEST_F(MessagesTest, PostedMessagesComeInOrderAndGoToTheirWindows) {
  HWND window = NewWindow();
  m_Seen.clear();
  ASSERT_TRUE(PostMessageW(window, kPing, 10, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPong, 20, 0));
  ASSERT_TRUE(PostMessageW(nullptr, kPing, 30, 0));  // no window: the thread's own
  EXPECT_TRUE(m_Seen.empty()) << "a posted message ran before it was taken";

  // A look that leaves the message in the queue sees it again.
  MSG message = {};
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(kPing, message.message);
  const std::vector<MSG> taken = TakeAll();
  ASSERT_EQ(3u, taken.size());
  EXPECT_EQ(window, taken[0].hwnd);
  EXPECT_EQ(10u, taken[0].wParam);
  EXPECT_EQ(nullptr, taken[1].hwnd);
  EXPECT_EQ(kPong, taken[1].message);
  EXPECT_EQ(nullptr, taken[2].hwnd);
  EXPECT_EQ(30u, taken[2].wParam);
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

  // Dispatching calls the window's procedure and answers what it answered; a message without a
  // window goes nowhere. Nothing here is a key to translate.
  for (const MSG& m : taken) {
    EXPECT_FALSE(TranslateMessage(&m));
    EXPECT_EQ(m.hwnd ? static_cast<LRESULT>(m.wParam + 1) : 0, DispatchMessageW(&m));
  }
  ASSERT_EQ(1u, m_Seen.size());
  EXPECT_EQ(kPing, m_Seen[0].message);
  EXPECT_EQ(GetCurrentThreadId(), m_Seen[0].thread);
}

TEST_F(MessagesTest, WhatWasPostedToAWindowGoesWithIt) {
  HWND window = NewWindow();
  ASSERT_TRUE(PostMessageW(window, kPing, 1, 0));
  ASSERT_TRUE(PostMessageW(nullptr, kPong, 2, 0));
  ASSERT_TRUE(DestroyWindow(window));
  const std::vector<MSG> taken = TakeAll();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ(kPong, taken[0].message);
}

// A thread has a queue once it has called into the window manager, and none after it ended.
struct Idle {
  HANDLE started = nullptr;
  HANDLE go = nullptr;
  bool make_queue = false;
  DWORD id = 0;
};

DWORD WINAPI IdleThread(LPVOID parameter) {
  auto* idle = static_cast<Idle*>(parameter);
  if (idle->make_queue) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
  }
  SetEvent(idle->started);
  WaitForSingleObject(idle->go, kPatienceMs);
  return 0;
}

TEST_F(MessagesTest, OnlyAThreadWithAQueueCanBePostedTo) {
  for (bool make_queue : {false, true}) {
    SCOPED_TRACE(make_queue ? "with a queue" : "without a queue");
    Idle idle{NewEvent(), NewEvent(), make_queue};
    HANDLE thread = Keep(CreateThread(nullptr, 0, &IdleThread, &idle, 0, &idle.id));
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(idle.started, kPatienceMs));
    SetLastError(kSentinel);
    EXPECT_EQ(make_queue ? TRUE : FALSE, PostThreadMessageW(idle.id, kPing, 0, 0));
    if (!make_queue) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
    }
    SetEvent(idle.go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
    SetLastError(kSentinel);
    EXPECT_FALSE(PostThreadMessageW(idle.id, kPing, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
  }
}

// ---- Sent messages ---------------------------------------------------------------------------------

// A thread with a window that it announces, then dispatches for while `pump` is set, or only
// waits while it is not, until `stop`.
struct WindowThread {
  HANDLE ready = nullptr;
  HANDLE stop = nullptr;
  bool pump = true;
  DWORD patience_ms = kPatienceMs;  // how long the thread waits for `stop` at most
  HWND window = nullptr;
  DWORD id = 0;
  std::vector<Seen> seen;
};

DWORD WINAPI RunWindowThread(LPVOID parameter) {
  auto* run = static_cast<WindowThread*>(parameter);
  run->id = GetCurrentThreadId();
  run->window = CreateTestWindow(run->seen);
  SetEvent(run->ready);
  if (!run->pump) {
    WaitForSingleObject(run->stop, run->patience_ms);
  } else {
    while (MsgWaitForMultipleObjectsEx(1, &run->stop, run->patience_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
           WAIT_OBJECT_0 + 1) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
  }
  DestroyWindow(run->window);
  return 0;
}

class SentMessagesTest : public MessagesTest {
 protected:
  HANDLE Start(WindowThread& run) {
    run.ready = NewEvent();
    run.stop = NewEvent();
    HANDLE thread = Keep(CreateThread(nullptr, 0, &RunWindowThread, &run, 0, nullptr));
    EXPECT_NE(nullptr, thread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(run.ready, kPatienceMs));
    EXPECT_NE(nullptr, run.window);
    return thread;
  }
  void Stop(WindowThread& run, HANDLE thread) {
    SetEvent(run.stop);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs));
  }
};

TEST_F(SentMessagesTest, AMessageSentToAnotherThreadRunsThereWhenItLooksAtItsQueue) {
  WindowThread run;
  HANDLE thread = Start(run);
  DWORD_PTR answer = kSentinel;
  ASSERT_NE(0, SendMessageTimeoutW(run.window, kPing, 41, 0, SMTO_BLOCK, kPatienceMs, &answer));
  EXPECT_EQ(42u, answer);
  ASSERT_NE(0, SendMessageTimeoutW(run.window, kPong, 6, 0, SMTO_NORMAL, kPatienceMs, &answer));
  EXPECT_EQ(7u, answer);
  Stop(run, thread);
  const std::vector<UINT> expected{WM_NCCREATE, WM_CREATE, kPing, kPong, WM_DESTROY, WM_NCDESTROY};
  EXPECT_EQ(expected, Messages(run.seen));
  for (const Seen& seen : run.seen) EXPECT_EQ(run.id, seen.thread);
}

TEST_F(SentMessagesTest, AThreadThatDoesNotLookAtItsQueueLetsTheSenderTimeOut) {
  WindowThread run;
  run.pump = false;
  HANDLE thread = Start(run);
  const DWORD start = GetTickCount();
  DWORD_PTR answer = kSentinel;
  SetLastError(kSentinel);
  EXPECT_EQ(0, SendMessageTimeoutW(run.window, kPing, 1, 0, SMTO_BLOCK, 200, &answer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  // GetTickCount moves in steps of up to 16 ms on Windows.
  EXPECT_GE(GetTickCount() - start, 180u);
  EXPECT_LT(GetTickCount() - start, kPatienceMs);
  Stop(run, thread);
}

TEST_F(SentMessagesTest, AMessageSentToTheCallersOwnWindowRunsAtOnce) {
  HWND window = NewWindow();
  m_Seen.clear();
  DWORD_PTR answer = kSentinel;
  ASSERT_NE(0, SendMessageTimeoutW(window, kPing, 1, 0, SMTO_BLOCK, 0, &answer));
  EXPECT_EQ(2u, answer);
  ASSERT_EQ(1u, m_Seen.size());
}

// A thread that waits for its own sent message's answer still takes what is sent to it, unless
// it asked to be left alone (SMTO_BLOCK).
struct Relay {
  HWND target = nullptr;  // another thread's window
  LRESULT sent = 0;
  DWORD_PTR answer = 0;
};

LRESULT CALLBACK RelayProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPing) {
    auto* relay = reinterpret_cast<Relay*>(lparam);
    relay->sent = SendMessageTimeoutW(relay->target, kPong, wparam, 0, SMTO_BLOCK, kPatienceMs, &relay->answer);
    return 1;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(SentMessagesTest, ASenderTakesWhatIsSentToItWhileItWaits) {
  // The other thread's window, when pinged, sends to a window of this thread, which is waiting in
  // its own send to that thread: only its taking messages meanwhile lets both sends end.
  WNDCLASSEXW relay_class = {};
  relay_class.cbSize = sizeof(relay_class);
  relay_class.lpfnWndProc = &RelayProcedure;
  relay_class.hInstance = ThisModule();
  relay_class.lpszClassName = TEXT("OstrelTestRelay");
  ASSERT_NE(0, RegisterClassExW(&relay_class));
  HWND mine = NewWindow();
  m_Seen.clear();

  struct RelayThread {
    HANDLE ready, stop;
    HWND window = nullptr;
  } other{NewEvent(), NewEvent()};
  std::thread runner([&] {
    other.window = CreateWindowExW(0, TEXT("OstrelTestRelay"), TEXT("relay"), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, ThisModule(), nullptr);
    SetEvent(other.ready);
    while (MsgWaitForMultipleObjectsEx(1, &other.stop, kPatienceMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
           WAIT_OBJECT_0 + 1) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    DestroyWindow(other.window);
  });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other.ready, kPatienceMs));
  Relay relay{mine};
  DWORD_PTR answer = 0;
  EXPECT_NE(0, SendMessageTimeoutW(other.window, kPing, 5, reinterpret_cast<LPARAM>(&relay), SMTO_NORMAL,
                                   kPatienceMs, &answer));
  SetEvent(other.stop);
  runner.join();
  EXPECT_NE(0, relay.sent);
  EXPECT_EQ(6u, relay.answer);
  ASSERT_EQ(1u, m_Seen.size());
  EXPECT_EQ(kPong, m_Seen[0].message);
  EXPECT_EQ(GetCurrentThreadId(), m_Seen[0].thread);
  UnregisterClassW(TEXT("OstrelTestRelay"), ThisModule());
}

TEST_F(SentMessagesTest, AThreadsWindowsGoWhenItEnds) {
  WindowThread run;
  run.pump = false;
  HANDLE thread = Start(run);
  // The thread destroys its window on its way out; one it left would go all the same.
  Stop(run, thread);
  EXPECT_FALSE(IsWindow(run.window));
}

// ---- Waiting for objects and messages ----------------------------------------------------------

TEST_F(MessagesTest, AMessageWaitWakesOnInputAndObjectsComeFirst) {
  HANDLE event = NewEvent();
  HANDLE handles[1] = {event};
  // Nothing: the wait runs out.
  const DWORD start = GetTickCount();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjectsEx(1, handles, 100, QS_ALLINPUT, 0));
  EXPECT_GE(GetTickCount() - start, 80u);

  // A posted message is input of its kind only.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPing, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjectsEx(1, handles, 0, QS_SENDMESSAGE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjectsEx(1, handles, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
  // With the event signalled as well, the object wins.
  SetEvent(event);
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(1, handles, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
  ResetEvent(event);

  // Input that the thread has looked at is no longer new: only MWMO_INPUTAVAILABLE still sees it.
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjectsEx(1, handles, 50, QS_ALLINPUT, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjectsEx(1, handles, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
  EXPECT_EQ(1u, TakeAll().size());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT),
            MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));

  // A message posted by another thread ends a long wait.
  const DWORD me = GetCurrentThreadId();
  std::thread poster([me] {
    Sleep(50);
    PostThreadMessageW(me, kPong, 0, 0);
  });
  const DWORD before = GetTickCount();
  EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjectsEx(1, handles, kPatienceMs, QS_ALLINPUT, 0));
  EXPECT_LT(GetTickCount() - before, kPatienceMs / 2);
  poster.join();
  EXPECT_EQ(1u, TakeAll().size());

  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS, handles, 0, QS_ALLINPUT, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// A message sent from another thread wakes the receiver's wait, and the look that follows runs it.
TEST_F(MessagesTest, AMessageWaitWakesOnASentMessage) {
  HWND window = NewWindow();
  m_Seen.clear();
  DWORD_PTR answer = 0;
  LRESULT sent = 0;
  std::thread sender([&] { sent = SendMessageTimeoutW(window, kPing, 8, 0, SMTO_BLOCK, kPatienceMs, &answer); });
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjectsEx(0, nullptr, kPatienceMs, QS_SENDMESSAGE, 0));
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));  // sent, not posted
  sender.join();
  EXPECT_NE(0, sent);
  EXPECT_EQ(9u, answer);
  ASSERT_EQ(1u, m_Seen.size());
  EXPECT_EQ(GetCurrentThreadId(), m_Seen[0].thread);
}

// ---- The model alone ---------------------------------------------------------------------------

#ifndef _WIN32

TEST_F(MessagesTest, ModelWindowsAreCountedAndGoWithTheMachine) {
  HWND window = NewWindow();
  EXPECT_EQ(1, model::GetCounts().windows);
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ(0, model::GetCounts().windows);

  // A window that its thread leaves behind goes with the thread.
  std::thread([] {
    std::vector<Seen> seen;
    CreateTestWindow(seen);
    t_Seen = nullptr;
  }).join();
  EXPECT_EQ(0, model::GetCounts().windows);

  window = NewWindow();
  ASSERT_TRUE(PostMessageW(window, kPing, 0, 0));
  model::Reset();
  EXPECT_EQ(0, model::GetCounts().windows);
  EXPECT_FALSE(IsWindow(window));
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(nullptr, CreateTestWindow(m_Seen)) << "the class outlived the machine";
  EXPECT_NE(0, RegisterTestClass());
}

TEST_F(MessagesTest, ModelFaultsFailTheWaitAndThePostingAsWindowsWould) {
  HWND window = NewWindow();
  model::FailNth("MsgWaitForMultipleObjectsEx", 1, ERROR_INVALID_HANDLE);
  SetLastError(kSentinel);
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  model::FailNth("PostMessageW", 1, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_FALSE(PostMessageW(window, kPing, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  model::ClearFaults();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0));
  EXPECT_EQ(2, model::CallCount("MsgWaitForMultipleObjectsEx"));

  // A queue holds 10,000 posted messages.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(window, kPing, i, 0)) << i;
  SetLastError(kSentinel);
  EXPECT_FALSE(PostMessageW(window, kPing, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(0u, message.wParam);
  EXPECT_TRUE(PostMessageW(window, kPing, 0, 0));
}

// The waits follow the machine's clock: ten seconds of it pass in a fraction of one.
TEST_F(MessagesTest, ModelWaitsFollowTheMachinesClock) {
  constexpr unsigned kRate = 100;
  model::Reset();
  model::SetClockRate(kRate);
  ASSERT_NE(0, RegisterTestClass());
  WindowThread run;
  run.pump = false;
  run.patience_ms = kPatienceMs * kRate;
  run.ready = NewEvent();
  run.stop = NewEvent();
  HANDLE thread = Keep(CreateThread(nullptr, 0, &RunWindowThread, &run, 0, nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(run.ready, kPatienceMs * kRate));
  const auto real_start = std::chrono::steady_clock::now();
  const DWORD start = GetTickCount();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjectsEx(0, nullptr, 10000, QS_ALLINPUT, 0));
  DWORD_PTR answer = 0;
  EXPECT_EQ(0, SendMessageTimeoutW(run.window, kPing, 0, 0, SMTO_BLOCK, 10000, &answer));
  EXPECT_GE(GetTickCount() - start, 20000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
  SetEvent(run.stop);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kPatienceMs * kRate));
}

TEST_F(MessagesTest, WhatTheModelDoesNotHoldFailsLoudly) {
  std::vector<std::string> messages;
  model::SetUnsupportedHandler([&](const std::string& message) { messages.push_back(message); });
  HWND window = NewWindow();
  // A window with a place on the screen, or with styles.
  EXPECT_EQ(nullptr, CreateWindowExW(0, kClassName, TEXT("top"), 0, 0, 0, 10, 10, nullptr, nullptr,
                                     ThisModule(), nullptr));
  EXPECT_EQ(nullptr, CreateWindowExW(0, kClassName, TEXT("styled"), 0x10000000, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, ThisModule(), nullptr));
  // The system's messages, broadcasts, hung-thread detection, filters and waits for all.
  EXPECT_FALSE(PostMessageW(window, WM_TIMER, 1, 0));
  EXPECT_FALSE(PostMessageW(HWND_BROADCAST, kPing, 0, 0));
  DWORD_PTR answer = 0;
  EXPECT_EQ(0, SendMessageTimeoutW(window, kPing, 0, 0, SMTO_ABORTIFHUNG, 100, &answer));
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&message, nullptr, kPing, kPing, PM_REMOVE));
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_WAITALL));
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjectsEx(0, nullptr, 0, 0x0800 /* QS_TOUCH */, 0));
  // No keyboard to translate for; no fault on a call that cannot fail.
  message = MSG{window, WM_KEYDOWN, 0x41, 0, 0, {0, 0}};
  EXPECT_FALSE(TranslateMessage(&message));
  model::FailNth("PeekMessageW", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(11u, messages.size());
}

#endif  // !_WIN32

}  // namespace
