// The model's windows and message queues: window classes, message-only windows, each thread's
// queue of posted messages and of the messages that other threads send to its windows, and the
// wait that ends on them. One lock guards all of it. A window procedure is always called without
// that lock and on the window's own thread, so that it may post, send, create and destroy as it
// likes; a message sent from another thread is therefore run by the receiver when it looks at its
// queue (PeekMessageW, or while it waits in SendMessageTimeoutW itself), never by the sender.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/kernel_impl.h"

namespace model {
namespace {

// A message sent to a window of another thread. The sender waits until the receiver has
// answered it, or until the sender's time is up; a message whose window went before the
// receiver took it is lost.
struct SentMessage {
  enum class State { kQueued, kReceived, kAnswered, kLost };
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  State state = State::kQueued;
  LRESULT result = 0;
};
using SentReference = std::shared_ptr<SentMessage>;

struct Queue {
  DWORD thread_id = 0;
  std::deque<MSG> posted;
  std::deque<SentReference> sent;  // for this thread's windows, oldest first
  DWORD new_input = 0;             // QS_ kinds come since the thread last looked at its queue
};
using QueueReference = std::shared_ptr<Queue>;

// Classes are told apart by name (without regard to case) and module.
using ClassKey = std::pair<wstring, HINSTANCE>;

struct WindowClass {
  WNDPROC procedure = nullptr;
  long windows = 0;
};

struct Window {
  DWORD thread_id = 0;
  WNDPROC procedure = nullptr;
  ClassKey class_key;
  bool destroying = false;
};

// Windows allows 10,000 posted messages in one queue.
constexpr size_t kPostedLimit = 10000;

struct Messages {
  std::mutex mutex;
  unsigned generation = 1;  // each Reset() starts a new one
  std::map<DWORD, QueueReference> queues;
  std::map<uintptr_t, Window> windows;
  std::map<ClassKey, WindowClass> classes;
  // Never reset, so that a window from before a Reset() stays invalid after it.
  uintptr_t next_window = 0x20002;
  ATOM next_atom = 0xC000;
};

// Never destroyed: threads give up their queues on their way out, the process's own last.
Messages& TheMessages() {
  static Messages* const messages = new Messages;
  return *messages;
}

// The calling thread's hold on its queue. When the thread ends, the queue goes, and with it the
// windows that the thread left, as Windows destroys a thread's windows when it ends: for a thread
// of CreateThread before its handle is signalled, for any other as its thread-local storage goes.
struct ThreadQueue {
  QueueReference queue;
  unsigned generation = 0;
  void Drop();
  ~ThreadQueue() { Drop(); }
};
thread_local ThreadQueue t_Queue;

const bool g_Registered = [] {
  internal::OnReset([] {
    Messages& messages = TheMessages();
    std::lock_guard<std::mutex> lock(messages.mutex);
    ++messages.generation;
    messages.queues.clear();
    messages.windows.clear();
    messages.classes.clear();
  });
  // Runs on the thread that ends.
  internal::OnThreadExit([](DWORD) { t_Queue.Drop(); });
  return true;
}();

using internal::CountInfallible;
using internal::Proceed;

// Refuses, loudly, what the model does not implement, with `failure` for the caller to return.
template <typename Result = BOOL>
Result Refuse(const std::string& what, Result failure = Result()) {
  Unsupported(what);
  SetLastError(ERROR_NOT_SUPPORTED);
  return failure;
}

bool IsAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) <= 0xFFFF; }

ClassKey KeyOf(LPCWSTR name, HINSTANCE instance) {
  wstring upper;
  for (const WCHAR* c = name; *c; ++c) upper.push_back(internal::UpperCase(*c));
  return {upper, instance};
}

// The messages that the model's queues carry: those with no meaning of the system's own beyond
// what DefWindowProcW does with them, and the program's own from WM_USER on.
bool Carried(const char* function, UINT message) {
  if (message == WM_NULL || message == WM_CLOSE || message == WM_QUIT ||
      (message >= WM_USER && message <= 0xFFFF))
    return true;
  return Refuse(std::string(function) + ": message " + std::to_string(message) +
                " (the system's messages below WM_USER other than WM_NULL, WM_CLOSE and WM_QUIT)");
}

// Call with the lock held.
QueueReference OwnQueueLocked(Messages& messages) {
  if (!t_Queue.queue || t_Queue.generation != messages.generation) {
    auto queue = std::make_shared<Queue>();
    queue->thread_id = internal::CurrentThreadId();
    messages.queues[queue->thread_id] = queue;
    t_Queue.queue = std::move(queue);
    t_Queue.generation = messages.generation;
  }
  return t_Queue.queue;
}

QueueReference OwnQueue() {
  Messages& messages = TheMessages();
  std::lock_guard<std::mutex> lock(messages.mutex);
  return OwnQueueLocked(messages);
}

// Call with the lock held.
Window* FindLocked(Messages& messages, HWND window) {
  auto found = messages.windows.find(reinterpret_cast<uintptr_t>(window));
  return found == messages.windows.end() ? nullptr : &found->second;
}

// The kinds of input in the queue now.
DWORD Present(const Queue& queue) {
  return (queue.posted.empty() ? 0 : QS_POSTMESSAGE | QS_ALLPOSTMESSAGE) |
         (queue.sent.empty() ? 0 : QS_SENDMESSAGE);
}

// Call with the lock held.
bool PostLocked(Queue& queue, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (queue.posted.size() >= kPostedLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return false;
  }
  queue.posted.push_back(MSG{window, message, wparam, lparam, internal::TickCount(), POINT{0, 0}});
  queue.new_input |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  return true;
}

// Takes a window out of the tables, with what was posted to it. A message sent to it that it
// never took is lost, and added to `lost`, whose senders the caller wakes. Call with the lock held.
void RemoveWindowLocked(Messages& messages, HWND window, std::vector<SentReference>& lost) {
  auto found = messages.windows.find(reinterpret_cast<uintptr_t>(window));
  if (found == messages.windows.end()) return;
  auto window_class = messages.classes.find(found->second.class_key);
  if (window_class != messages.classes.end()) --window_class->second.windows;
  auto queue = messages.queues.find(found->second.thread_id);
  if (queue != messages.queues.end()) {
    auto& posted = queue->second->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == window; }),
                 posted.end());
    auto& sent = queue->second->sent;
    for (const SentReference& message : sent)
      if (message->window == window) lost.push_back(message);
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [&](const SentReference& m) { return m->window == window; }),
               sent.end());
  }
  messages.windows.erase(found);
  --internal::GetCounters().windows;
}

// What Windows does with a message whose window went while its sender waited is not said for
// every case; the model does not guess.
void ReportLost(const std::vector<SentReference>& lost) {
  if (lost.empty()) return;
  {
    Messages& messages = TheMessages();
    std::lock_guard<std::mutex> lock(messages.mutex);
    for (const SentReference& message : lost) message->state = SentMessage::State::kLost;
  }
  internal::WakeWaiters();
  Unsupported("SendMessageTimeoutW: the window went before it took the message sent to it");
}

void ThreadQueue::Drop() {
  if (!queue) return;
  const QueueReference dropped = std::move(queue);  // leaves `queue` empty
  Messages& messages = TheMessages();
  std::vector<SentReference> lost;
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    if (generation != messages.generation) return;
    std::vector<HWND> left;
    for (const auto& [value, window] : messages.windows)
      if (window.thread_id == dropped->thread_id) left.push_back(reinterpret_cast<HWND>(value));
    for (HWND window : left) RemoveWindowLocked(messages, window, lost);
    for (const SentReference& message : dropped->sent) lost.push_back(message);
    dropped->sent.clear();
    messages.queues.erase(dropped->thread_id);
  }
  ReportLost(lost);
}

// Runs the window procedures for the messages sent to the calling thread's windows, oldest
// first, and answers their senders.
void DeliverSent(const QueueReference& queue) {
  Messages& messages = TheMessages();
  for (;;) {
    SentReference sent;
    WNDPROC procedure = nullptr;
    {
      std::lock_guard<std::mutex> lock(messages.mutex);
      if (queue->sent.empty()) return;
      sent = queue->sent.front();
      queue->sent.pop_front();
      sent->state = SentMessage::State::kReceived;
      // Always there: a window's removal takes the messages sent to it along.
      if (Window* window = FindLocked(messages, sent->window)) procedure = window->procedure;
    }
    const LRESULT result = procedure ? procedure(sent->window, sent->message, sent->wparam, sent->lparam) : 0;
    {
      std::lock_guard<std::mutex> lock(messages.mutex);
      sent->result = result;
      sent->state = SentMessage::State::kAnswered;
    }
    internal::WakeWaiters();
  }
}

}  // namespace
}  // namespace model

using namespace model;

// ---- Window classes and windows --------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
  if (!Proceed("RegisterClassExW")) return 0;
  if (!window_class || window_class->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!window_class->lpszClassName || IsAtom(window_class->lpszClassName))
    return Refuse("RegisterClassExW: a class named by an atom, or by nothing", 0);
  if (!window_class->lpfnWndProc) return Refuse("RegisterClassExW: a class without a window procedure", 0);
  if (window_class->style || window_class->cbClsExtra || window_class->cbWndExtra || window_class->hIcon ||
      window_class->hCursor || window_class->hbrBackground || window_class->lpszMenuName || window_class->hIconSm)
    return Refuse("RegisterClassExW: class styles, extra bytes, icons, cursors, brushes and menus", 0);
  Messages& messages = TheMessages();
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    const ClassKey key = KeyOf(window_class->lpszClassName, window_class->hInstance);
    if (messages.classes.count(key)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    if (messages.next_atom != 0) {
      messages.classes[key] = WindowClass{window_class->lpfnWndProc, 0};
      return messages.next_atom++;
    }
  }
  return Refuse("RegisterClassExW: more than 16384 classes", 0);
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  if (!Proceed("UnregisterClassW")) return FALSE;
  if (!class_name || IsAtom(class_name)) return Refuse("UnregisterClassW: a class named by an atom, or by nothing");
  Messages& messages = TheMessages();
  std::lock_guard<std::mutex> lock(messages.mutex);
  auto found = messages.classes.find(KeyOf(class_name, instance));
  if (found == messages.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (found->second.windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  messages.classes.erase(found);
  return TRUE;
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!Proceed("CreateWindowExW")) return nullptr;
  if (parent != HWND_MESSAGE)
    return Refuse("CreateWindowExW: windows other than message-only ones (parent HWND_MESSAGE)", nullptr);
  if (ex_style || style || menu) return Refuse("CreateWindowExW: window styles and menus", nullptr);
  if (!class_name || IsAtom(class_name)) return Refuse("CreateWindowExW: a class named by an atom, or by nothing", nullptr);
  Messages& messages = TheMessages();
  HWND window = nullptr;
  WNDPROC procedure = nullptr;
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    const ClassKey key = KeyOf(class_name, instance);
    auto window_class = messages.classes.find(key);
    if (window_class == messages.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    procedure = window_class->second.procedure;
    ++window_class->second.windows;
    window = reinterpret_cast<HWND>(messages.next_window);
    messages.next_window += 4;
    const QueueReference queue = OwnQueueLocked(messages);
    messages.windows[reinterpret_cast<uintptr_t>(window)] = Window{queue->thread_id, procedure, key, false};
    ++internal::GetCounters().windows;
  }
  CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                       window_name, class_name, ex_style};
  const LPARAM arguments = reinterpret_cast<LPARAM>(&create);
  if (!procedure(window, WM_NCCREATE, 0, arguments) || procedure(window, WM_CREATE, 0, arguments) == -1) {
    std::vector<SentReference> lost;
    {
      std::lock_guard<std::mutex> lock(messages.mutex);
      RemoveWindowLocked(messages, window, lost);
    }
    ReportLost(lost);
    return Refuse("CreateWindowExW: a window procedure that refuses its window's creation", nullptr);
  }
  return window;
}

BOOL DestroyWindow(HWND window) {
  if (!Proceed("DestroyWindow")) return FALSE;
  Messages& messages = TheMessages();
  WNDPROC procedure = nullptr;
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    Window* found = FindLocked(messages, window);
    if (!found) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // A thread cannot destroy another thread's window.
    if (found->thread_id != internal::CurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!found->destroying) {
      found->destroying = true;
      procedure = found->procedure;
    }
  }
  if (!procedure) return Refuse("DestroyWindow: a window already being destroyed");
  procedure(window, WM_DESTROY, 0, 0);
  procedure(window, WM_NCDESTROY, 0, 0);
  std::vector<SentReference> lost;
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    RemoveWindowLocked(messages, window, lost);
  }
  ReportLost(lost);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  CountInfallible("IsWindow");
  Messages& messages = TheMessages();
  std::lock_guard<std::mutex> lock(messages.mutex);
  return FindLocked(messages, window) ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  CountInfallible("DefWindowProcW");
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_NULL:
    case WM_CREATE:
    case WM_DESTROY:
    case WM_NCDESTROY:
    case WM_QUIT:
      return 0;
    default:
      if (message >= WM_USER) return 0;
      Unsupported("DefWindowProcW: message " + std::to_string(message));
      return 0;
  }
}

// ---- Posting and sending ---------------------------------------------------------------------

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!Proceed("PostMessageW")) return FALSE;
  if (window == HWND_BROADCAST) return Refuse("PostMessageW: HWND_BROADCAST");
  if (!Carried("PostMessageW", message)) return FALSE;
  Messages& messages = TheMessages();
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    QueueReference queue;
    if (window == nullptr) {
      // No window: a message for the calling thread itself.
      queue = OwnQueueLocked(messages);
    } else {
      Window* found = FindLocked(messages, window);
      if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      queue = messages.queues.at(found->thread_id);
    }
    if (!PostLocked(*queue, window, message, wparam, lparam)) return FALSE;
  }
  internal::WakeWaiters();
  return TRUE;
}

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!Proceed("PostThreadMessageW")) return FALSE;
  if (!Carried("PostThreadMessageW", message)) return FALSE;
  Messages& messages = TheMessages();
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    auto queue = messages.queues.find(thread_id);
    // A thread that has no queue yet (or no longer) cannot be posted to.
    if (queue == messages.queues.end()) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    if (!PostLocked(*queue->second, nullptr, message, wparam, lparam)) return FALSE;
  }
  internal::WakeWaiters();
  return TRUE;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT timeout_ms, PDWORD_PTR result) {
  if (!Proceed("SendMessageTimeoutW")) return 0;
  if (window == HWND_BROADCAST) return Refuse("SendMessageTimeoutW: HWND_BROADCAST");
  if (flags & ~static_cast<UINT>(SMTO_BLOCK))
    return Refuse("SendMessageTimeoutW: flags other than SMTO_NORMAL and SMTO_BLOCK");
  if (!Carried("SendMessageTimeoutW", message)) return 0;
  Messages& messages = TheMessages();
  QueueReference own;
  QueueReference target;
  SentReference sent;
  WNDPROC own_procedure = nullptr;
  {
    std::lock_guard<std::mutex> lock(messages.mutex);
    own = OwnQueueLocked(messages);
    Window* found = FindLocked(messages, window);
    if (!found) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (found->thread_id == own->thread_id) {
      own_procedure = found->procedure;
    } else {
      target = messages.queues.at(found->thread_id);
      sent = std::make_shared<SentMessage>();
      sent->window = window;
      sent->message = message;
      sent->wparam = wparam;
      sent->lparam = lparam;
      target->sent.push_back(sent);
      target->new_input |= QS_SENDMESSAGE;
    }
  }
  // A window of the calling thread: its procedure runs at once, whatever the time-out.
  if (own_procedure) {
    const LRESULT answer = own_procedure(window, message, wparam, lparam);
    if (result) *result = static_cast<DWORD_PTR>(answer);
    return 1;
  }
  internal::WakeWaiters();

  // Meanwhile the sender takes the messages sent to its own windows, unless SMTO_BLOCK.
  const bool block = (flags & SMTO_BLOCK) != 0;
  const DWORD start = internal::TickCount();
  for (;;) {
    const DWORD elapsed = internal::TickCount() - start;
    const DWORD remaining = elapsed < timeout_ms ? timeout_ms - elapsed : 0;
    const DWORD woken = internal::WaitForAnyOr(0, nullptr, remaining, [&] {
      std::lock_guard<std::mutex> lock(messages.mutex);
      return sent->state == SentMessage::State::kAnswered || sent->state == SentMessage::State::kLost ||
             (!block && !own->sent.empty());
    });
    {
      std::lock_guard<std::mutex> lock(messages.mutex);
      if (sent->state == SentMessage::State::kAnswered) {
        if (result) *result = static_cast<DWORD_PTR>(sent->result);
        return 1;
      }
      if (sent->state == SentMessage::State::kLost) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      if (woken == WAIT_TIMEOUT) {
        // Not taken yet: it is taken back. Taken: the answer, when it comes, goes to nobody.
        auto& queued = target->sent;
        queued.erase(std::remove(queued.begin(), queued.end(), sent), queued.end());
        SetLastError(ERROR_TIMEOUT);
        return 0;
      }
    }
    DeliverSent(own);
  }
}

// ---- Taking messages -------------------------------------------------------------------------

BOOL PeekMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  CountInfallible("PeekMessageW");
  if (!message) return Refuse("PeekMessageW: no MSG to fill");
  if (window || filter_min || filter_max) return Refuse("PeekMessageW: filters by window or message");
  if (remove & ~static_cast<UINT>(PM_REMOVE | PM_NOYIELD)) return Refuse("PeekMessageW: PM_QS_ flags");
  const QueueReference own = OwnQueue();
  DeliverSent(own);
  Messages& messages = TheMessages();
  std::lock_guard<std::mutex> lock(messages.mutex);
  // What is in the queue now has been seen: it is no longer new to MsgWaitForMultipleObjectsEx.
  own->new_input = 0;
  if (own->posted.empty()) return FALSE;
  *message = own->posted.front();
  if (remove & PM_REMOVE) own->posted.pop_front();
  return TRUE;
}

BOOL TranslateMessage(const MSG* message) {
  CountInfallible("TranslateMessage");
  if (!message) return FALSE;
  switch (message->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return Refuse("TranslateMessage: key messages (the model has no keyboard)");
    default:
      return FALSE;  // nothing to translate
  }
}

LRESULT DispatchMessageW(const MSG* message) {
  CountInfallible("DispatchMessageW");
  if (!message) return Refuse("DispatchMessageW: no MSG", 0);
  // A thread's own message has no window to go to.
  if (message->hwnd == nullptr) return 0;
  if (message->message == WM_TIMER && message->lParam != 0)
    return Refuse("DispatchMessageW: WM_TIMER with a timer procedure", 0);
  WNDPROC procedure = nullptr;
  {
    Messages& messages = TheMessages();
    std::lock_guard<std::mutex> lock(messages.mutex);
    Window* found = FindLocked(messages, message->hwnd);
    if (!found) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (found->thread_id != internal::CurrentThreadId())
      return Refuse("DispatchMessageW: a message for a window of another thread", 0);
    procedure = found->procedure;
  }
  return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags) {
  if (!Proceed("MsgWaitForMultipleObjectsEx")) return WAIT_FAILED;
  // One place of the wait is the queue's.
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (flags & ~static_cast<DWORD>(MWMO_INPUTAVAILABLE))
    return Refuse("MsgWaitForMultipleObjectsEx: MWMO_WAITALL and MWMO_ALERTABLE", WAIT_FAILED);
  if (wake_mask & ~static_cast<DWORD>(QS_ALLINPUT | QS_ALLPOSTMESSAGE))
    return Refuse("MsgWaitForMultipleObjectsEx: QS_ flags that Windows 7 does not have", WAIT_FAILED);
  const QueueReference own = OwnQueue();
  const bool available = (flags & MWMO_INPUTAVAILABLE) != 0;
  Messages& messages = TheMessages();
  return internal::WaitForAnyOr(count, handles, milliseconds, [&] {
    std::lock_guard<std::mutex> lock(messages.mutex);
    const DWORD present = Present(*own);
    // Without MWMO_INPUTAVAILABLE only input that came since the thread last looked wakes it.
    const DWORD input = (available ? present : own->new_input & present) & wake_mask;
    if (input == 0) return false;
    own->new_input &= ~wake_mask;
    return true;
  });
}
