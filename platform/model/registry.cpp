// The model's registry: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT as trees of keys holding typed
// values, handles that carry their access rights, the 32-bit and 64-bit views, and change
// notification.
//
// HKEY_CLASSES_ROOT is a tree of its own here. On Windows it is a merged view of
// HKLM\Software\Classes and the user's classes; nothing that uses the model reads classes
// through both names, so the model keeps them apart.
//
// Names are compared without regard to case (internal::UpperCase); subkeys are kept in the order
// of their folded names, which is the order Windows enumerates them in, and values in the order
// they were first set. Value data are raw bytes with their type: the model never adds or checks a
// terminator, so a string written without one reads back without one, as on Windows.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/model/kernel_impl.h"

namespace model {
namespace {

using internal::EventReference;

// ERROR_NOACCESS: what Windows answers when a length names bytes behind a null pointer.
constexpr LSTATUS kErrorNoAccess = 998;
constexpr DWORD kMaxKeyNameChars = 255;
// The record of opened keys keeps this many; a run that opens keys for ever (a benchmark, a
// watcher under load) must not grow without bound. Who reads a record that dropped entries is
// told so.
constexpr size_t kOpenedKeysKept = 16384;
constexpr DWORD kWatchFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

wstring Fold(const wstring& name) {
  wstring folded(name);
  for (auto& c : folded) c = internal::UpperCase(c);
  return folded;
}

FILETIME Now() {
  // 100-ns intervals since 1601-01-01, as Windows keeps them.
  constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000ull;
  auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ticks =
      kUnixEpochAsFiletime +
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

struct Value {
  wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  wstring name;
  Key* parent = nullptr;  // null for a root, and once the key is deleted
  std::map<wstring, std::shared_ptr<Key>> subkeys;  // by folded name
  std::vector<Value> values;                        // in creation order
  wstring klass;
  bool is_volatile = false;
  bool deleted = false;
  FILETIME last_write{};

  Value* FindValue(const wstring& value_name) {
    wstring folded = Fold(value_name);
    for (auto& value : values)
      if (Fold(value.name) == folded) return &value;
    return nullptr;
  }
  Key* FindSubkey(const wstring& subkey_name) {
    auto found = subkeys.find(Fold(subkey_name));
    return found == subkeys.end() ? nullptr : found->second.get();
  }
};

enum class Root { LocalMachine, ClassesRoot };

struct Watch {
  EventReference event;
  DWORD thread_id;
  bool thread_bound;  // ends with the arming thread, unless REG_NOTIFY_THREAD_AGNOSTIC
};

struct OpenKey {
  std::shared_ptr<Key> key;
  Root root = Root::LocalMachine;
  wstring path;  // as the caller spelt it, for the record of opened keys
  REGSAM access = 0;
  bool predefined = false;
  // The first arming of a handle fixes what it watches; later armings with other parameters
  // succeed and keep the first ones, as Windows documents.
  bool watch_fixed = false;
  bool watch_subtree = false;
  DWORD watch_filter = 0;
  std::vector<Watch> pending;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Key> local_machine;
  std::shared_ptr<Key> classes_root;
  // Open handles by value; the predefined handles live here too, under their own values.
  std::map<uintptr_t, std::shared_ptr<OpenKey>> handles;
  // Never reset, so that a handle from before a Reset() stays invalid after it.
  uintptr_t next_handle = 0x40000004;
  std::vector<OpenedKey> opened;
  bool opened_dropped = false;  // opens came after the record was full
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Key> NewKey(const wstring& name, Key* parent) {
  auto key = std::make_shared<Key>();
  key->name = name;
  key->parent = parent;
  key->last_write = Now();
  if (parent) {
    key->is_volatile = parent->is_volatile;
    parent->subkeys[Fold(name)] = key;
    parent->last_write = key->last_write;
  }
  return key;
}

void AddPredefinedLocked(Registry& registry, HKEY value, Root root, std::shared_ptr<Key> key,
                         const wstring& path) {
  auto open = std::make_shared<OpenKey>();
  open->key = std::move(key);
  open->root = root;
  open->path = path;
  open->access = KEY_ALL_ACCESS;
  open->predefined = true;
  registry.handles[reinterpret_cast<uintptr_t>(value)] = std::move(open);
}

// A fresh machine: the two roots and HKLM\SOFTWARE, which every Windows has.
void ResetLocked(Registry& registry) {
  registry.handles.clear();
  registry.opened.clear();
  registry.opened_dropped = false;
  registry.local_machine = NewKey(u"HKEY_LOCAL_MACHINE", nullptr);
  registry.classes_root = NewKey(u"HKEY_CLASSES_ROOT", nullptr);
  NewKey(u"SOFTWARE", registry.local_machine.get());
  AddPredefinedLocked(registry, HKEY_LOCAL_MACHINE, Root::LocalMachine, registry.local_machine,
                      u"HKLM");
  AddPredefinedLocked(registry, HKEY_CLASSES_ROOT, Root::ClassesRoot, registry.classes_root,
                      u"HKCR");
}

void SignalWatches(OpenKey& open) {
  for (auto& watch : open.pending) internal::SignalEvent(watch.event);
  open.pending.clear();
}

bool IsWithin(const Key* key, const Key* ancestor) {
  for (const Key* k = key; k; k = k->parent)
    if (k == ancestor) return true;
  return false;
}

// Tells the watchers that `changed` changed in the way `change` (one REG_NOTIFY_CHANGE_* flag)
// says: those armed on that key, and those armed with watch_subtree on a key above it.
void NotifyLocked(Registry& registry, const Key* changed, DWORD change) {
  for (auto& [value, open] : registry.handles) {
    if (open->pending.empty() || !(open->watch_filter & change)) continue;
    const Key* watched = open->key.get();
    if (watched == changed || (open->watch_subtree && IsWithin(changed, watched)))
      SignalWatches(*open);
  }
}

void TouchLocked(Registry& registry, Key* key, DWORD change) {
  key->last_write = Now();
  NotifyLocked(registry, key, change);
}

void MarkDeleted(Key* key) {
  for (auto& [name, child] : key->subkeys) MarkDeleted(child.get());
  key->subkeys.clear();
  key->values.clear();
  key->parent = nullptr;
  key->deleted = true;
}

// Deletes `key` and everything below it. Watchers armed anywhere in the deleted part are
// signalled (their key is gone; a wait on them must end), and the parent's name watchers hear
// that a subkey went away.
void DeleteLocked(Registry& registry, Key* key) {
  Key* parent = key->parent;
  for (auto& [value, open] : registry.handles)
    if (!open->pending.empty() && IsWithin(open->key.get(), key)) SignalWatches(*open);
  std::shared_ptr<Key> keep_alive = parent->subkeys[Fold(key->name)];
  parent->subkeys.erase(Fold(key->name));
  TouchLocked(registry, parent, REG_NOTIFY_CHANGE_NAME);
  MarkDeleted(key);
}

std::shared_ptr<OpenKey> FindLocked(Registry& registry, HKEY key) {
  auto found = registry.handles.find(reinterpret_cast<uintptr_t>(key));
  return found == registry.handles.end() ? nullptr : found->second;
}

// Splits a subkey path into its names. A null or empty path names the key itself; a single
// trailing separator is tolerated; a leading or doubled one is not.
LSTATUS SplitPath(LPCWSTR sub_key, std::vector<wstring>* names) {
  names->clear();
  if (!sub_key || !*sub_key) return ERROR_SUCCESS;
  wstring path(sub_key);
  if (path.back() == u'\\') path.pop_back();
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    wstring name = path.substr(start, end == wstring::npos ? wstring::npos : end - start);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    names->push_back(std::move(name));
    if (end == wstring::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

std::vector<wstring> PathOf(const Key* key) {
  std::vector<wstring> path;
  for (const Key* k = key; k && k->parent; k = k->parent) path.push_back(k->name);
  std::reverse(path.begin(), path.end());
  return path;
}

// Which view a call reaches: KEY_WOW64_32KEY, KEY_WOW64_64KEY, or the process's own. Without
// WOW64 the model is a machine with one view, where Windows ignores both flags.
bool Uses32BitView(REGSAM sam) { return internal::Wow64Process() && !(sam & KEY_WOW64_64KEY); }

// The path from the root that a call reaches, after WOW64 redirection. The flags apply per call,
// to the whole path of the key asked for (Windows asks every call on a child of a key opened in
// the other view to name that view again; the model follows that rule and nothing else):
//   HKLM\SOFTWARE\...  -> HKLM\SOFTWARE\WOW6432Node\...
//   HKCR\CLSID\...     -> HKCR\WOW6432Node\CLSID\...  (the part of HKCR that COM activation
//                         reads; the rest of HKCR is shared between the views in the model)
// A 64-bit process, and a 32-bit one asking for KEY_WOW64_64KEY, reaches the paths as named.
// Windows shares a list of keys under HKLM\SOFTWARE between the two views; none of them is a key
// that the model's users touch (the audio endpoints, the APO's and the codec's keys, CLSID), so
// the model shares none.
std::vector<wstring> Redirect(Root root, std::vector<wstring> path, REGSAM sam) {
  static const wstring kWow = u"WOW6432NODE";
  if (!Uses32BitView(sam) || path.empty()) return path;
  if (root == Root::LocalMachine && Fold(path[0]) == u"SOFTWARE") {
    if (path.size() < 2 || Fold(path[1]) != kWow) path.insert(path.begin() + 1, u"WOW6432Node");
  } else if (root == Root::ClassesRoot && Fold(path[0]) == u"CLSID") {
    path.insert(path.begin(), u"WOW6432Node");
  }
  return path;
}

Key* RootKeyLocked(Registry& registry, Root root) {
  return root == Root::LocalMachine ? registry.local_machine.get() : registry.classes_root.get();
}

REGSAM Rights(REGSAM sam) {
  if (sam & MAXIMUM_ALLOWED) return KEY_ALL_ACCESS;
  return sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
}

// A new handle to `key`, opened from `from` through the names `sub`, and its entry in the record
// of opened keys.
HKEY AddHandleLocked(Registry& registry, std::shared_ptr<Key> key, const OpenKey& from,
                     const std::vector<wstring>& sub, REGSAM sam) {
  auto open = std::make_shared<OpenKey>();
  open->key = std::move(key);
  open->root = from.root;
  open->access = Rights(sam);
  open->path = from.path;
  for (const wstring& name : sub) open->path += u"\\" + name;
  if (registry.opened.size() < kOpenedKeysKept)
    registry.opened.push_back(OpenedKey{open->path, internal::CurrentThreadId()});
  else
    registry.opened_dropped = true;
  uintptr_t value = registry.next_handle;
  registry.next_handle += 4;
  registry.handles.emplace(value, std::move(open));
  ++internal::GetCounters().open_keys;
  return reinterpret_cast<HKEY>(value);
}

std::shared_ptr<Key> SharedOf(Key* key) {
  if (!key->parent) return nullptr;
  return key->parent->subkeys[Fold(key->name)];
}

LSTATUS Faulted(const char* function) {
  int32_t error = 0;
  return internal::Fault(function, &error) ? static_cast<LSTATUS>(error) : ERROR_SUCCESS;
}

// Copies `bytes` out as the registry does: the size is always reported; the buffer is written
// only when it is large enough, and left as it was otherwise.
LSTATUS CopyOut(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD data_size) {
  if (!data_size) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && *data_size < needed) {
    *data_size = needed;
    return ERROR_MORE_DATA;
  }
  if (data) std::copy(bytes.begin(), bytes.end(), data);
  *data_size = needed;
  return ERROR_SUCCESS;
}

// Copies a name out with its terminator when `*chars` (which counts the terminator) allows;
// on success `*chars` is the name's length without it.
LSTATUS CopyName(const wstring& name, LPWSTR buffer, LPDWORD chars) {
  if (!buffer || !chars) return ERROR_INVALID_PARAMETER;
  if (*chars < name.size() + 1) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Looks up the handle, checks that it carries `right` and that its key still exists.
LSTATUS UsableLocked(Registry& registry, HKEY key, REGSAM right, std::shared_ptr<OpenKey>* open) {
  *open = FindLocked(registry, key);
  if (!*open) {
    if (key == HKEY_CURRENT_USER || key == HKEY_USERS)
      Unsupported("the model holds only HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT");
    return ERROR_INVALID_HANDLE;
  }
  if (right && ((*open)->access & right) != right) return ERROR_ACCESS_DENIED;
  if ((*open)->key->deleted) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

LSTATUS CheckViewFlags(REGSAM sam) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Walks `path` from the root. With `create`, missing keys are made (the handle must carry
// KEY_CREATE_SUB_KEY for that) and `*created` tells whether the last one was new.
LSTATUS WalkLocked(Registry& registry, const OpenKey& from, const std::vector<wstring>& sub,
                   REGSAM sam, bool create, DWORD options, std::shared_ptr<Key>* result,
                   bool* created) {
  if (sub.empty()) {
    *result = from.key;
    if (created) *created = false;
    return ERROR_SUCCESS;
  }
  std::vector<wstring> path = PathOf(from.key.get());
  path.insert(path.end(), sub.begin(), sub.end());
  path = Redirect(from.root, std::move(path), sam);
  Key* key = RootKeyLocked(registry, from.root);
  bool last_created = false;
  for (const wstring& name : path) {
    Key* next = key->FindSubkey(name);
    last_created = false;
    if (!next) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (!(from.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      const bool is_volatile = (options & REG_OPTION_VOLATILE) != 0;
      if (key->is_volatile && !is_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      std::shared_ptr<Key> made = NewKey(name, key);
      made->is_volatile = is_volatile;
      NotifyLocked(registry, key, REG_NOTIFY_CHANGE_NAME);
      next = made.get();
      last_created = true;
    }
    key = next;
  }
  *result = SharedOf(key);
  if (created) *created = last_created;
  return ERROR_SUCCESS;
}

// A thread that armed a notification has ended: its registrations end with it and their events
// are signalled, as Windows documents, unless they were armed REG_NOTIFY_THREAD_AGNOSTIC.
void ThreadEnded(DWORD thread_id) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& [value, open] : registry.handles) {
    auto& pending = open->pending;
    for (auto watch = pending.begin(); watch != pending.end();) {
      if (watch->thread_bound && watch->thread_id == thread_id) {
        internal::SignalEvent(watch->event);
        watch = pending.erase(watch);
      } else {
        ++watch;
      }
    }
  }
}

const bool g_Registered = [] {
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ResetLocked(registry);
  }
  internal::OnReset([] {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ResetLocked(registry);
  });
  internal::OnThreadExit(&ThreadEnded);
  // A 64-bit Windows has the 32-bit view's roots.
  internal::OnWow64Process([] {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    Key* software = registry.local_machine->FindSubkey(u"SOFTWARE");
    if (!software->FindSubkey(u"WOW6432Node")) NewKey(u"WOW6432Node", software);
    if (!registry.classes_root->FindSubkey(u"WOW6432Node"))
      NewKey(u"WOW6432Node", registry.classes_root.get());
  });
  return true;
}();

}  // namespace


std::vector<OpenedKey> OpenedKeys() {
  bool dropped = false;
  std::vector<OpenedKey> opened;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    dropped = registry.opened_dropped;
    opened = registry.opened;
  }
  // Outside the lock: the handler may be a test's, which may call back into the model.
  if (dropped)
    Unsupported("OpenedKeys: more than " + std::to_string(kOpenedKeysKept) +
                " keys were opened since the record was last cleared; the rest were not kept");
  return opened;
}

void ClearOpenedKeys() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.opened.clear();
  registry.opened_dropped = false;
}

}  // namespace model

using namespace model;

// ---- Opening and closing -----------------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result) {
  if (LSTATUS fault = Faulted("RegOpenKeyExW")) return fault;
  if (!result) return ERROR_INVALID_PARAMETER;
  if (options != 0) {
    Unsupported("RegOpenKeyExW: options other than 0 (symbolic links)");
    return ERROR_NOT_SUPPORTED;
  }
  if (LSTATUS status = CheckViewFlags(sam)) return status;
  std::vector<wstring> names;
  if (LSTATUS status = SplitPath(sub_key, &names)) return status;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> from;
  if (LSTATUS status = UsableLocked(registry, key, 0, &from)) return status;
  std::shared_ptr<Key> target;
  if (LSTATUS status = WalkLocked(registry, *from, names, sam, false, 0, &target, nullptr))
    return status;
  *result = AddHandleLocked(registry, std::move(target), *from, names, sam);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR klass, DWORD options,
                        REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition) {
  if (LSTATUS fault = Faulted("RegCreateKeyExW")) return fault;
  if (!result || !sub_key || reserved != 0) return ERROR_INVALID_PARAMETER;
  if (options & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) {
    Unsupported("RegCreateKeyExW: options other than REG_OPTION_VOLATILE");
    return ERROR_NOT_SUPPORTED;
  }
  if (security && security->lpSecurityDescriptor) {
    Unsupported("RegCreateKeyExW: security descriptors");
    return ERROR_NOT_SUPPORTED;
  }
  if (LSTATUS status = CheckViewFlags(sam)) return status;
  std::vector<wstring> names;
  if (LSTATUS status = SplitPath(sub_key, &names)) return status;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> from;
  if (LSTATUS status = UsableLocked(registry, key, 0, &from)) return status;
  std::shared_ptr<Key> target;
  bool created = false;
  if (LSTATUS status = WalkLocked(registry, *from, names, sam, true, options, &target, &created))
    return status;
  if (created && klass) target->klass = klass;
  *result = AddHandleLocked(registry, std::move(target), *from, names, sam);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (LSTATUS fault = Faulted("RegCloseKey")) return fault;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.handles.find(reinterpret_cast<uintptr_t>(key));
  if (found == registry.handles.end()) return ERROR_INVALID_HANDLE;
  // Closing a predefined key succeeds and leaves it usable.
  if (found->second->predefined) return ERROR_SUCCESS;
  // A wait on a notification armed through this handle must end now.
  SignalWatches(*found->second);
  registry.handles.erase(found);
  --internal::GetCounters().open_keys;
  return ERROR_SUCCESS;
}

// ---- Values ------------------------------------------------------------------------------------

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD data_size) {
  internal::CallEnd end;  // runs a test's RunInsideNth action after the lock below is released
  if (LSTATUS fault = Faulted("RegQueryValueExW")) return fault;
  if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_QUERY_VALUE, &open)) return status;
  const Value* value = open->key->FindValue(value_name ? value_name : u"");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  return CopyOut(value->data, data, data_size);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD data_size) {
  if (LSTATUS fault = Faulted("RegSetValueExW")) return fault;
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  if (!data && data_size != 0) return kErrorNoAccess;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_SET_VALUE, &open)) return status;
  const wstring name = value_name ? value_name : u"";
  Value* value = open->key->FindValue(name);
  if (!value) {
    open->key->values.push_back(Value{name, REG_NONE, {}});
    value = &open->key->values.back();
  }
  value->type = type;
  value->data.assign(data, data + data_size);
  // Every set is a change, even one that writes the same data again.
  TouchLocked(registry, open->key.get(), REG_NOTIFY_CHANGE_LAST_SET);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  if (LSTATUS fault = Faulted("RegDeleteValueW")) return fault;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_SET_VALUE, &open)) return status;
  auto& values = open->key->values;
  const wstring folded = Fold(value_name ? value_name : u"");
  auto found = std::find_if(values.begin(), values.end(),
                            [&](const Value& v) { return Fold(v.name) == folded; });
  if (found == values.end()) return ERROR_FILE_NOT_FOUND;
  values.erase(found);
  TouchLocked(registry, open->key.get(), REG_NOTIFY_CHANGE_LAST_SET);
  return ERROR_SUCCESS;
}

// ---- Enumeration -------------------------------------------------------------------------------

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_chars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
  if (LSTATUS fault = Faulted("RegEnumValueW")) return fault;
  if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_QUERY_VALUE, &open)) return status;
  const auto& values = open->key->values;
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = values[index];
  if (!value_name || !value_name_chars) return ERROR_INVALID_PARAMETER;
  if (*value_name_chars < value.name.size() + 1) return ERROR_MORE_DATA;
  // The data are checked before anything is written, so a too-small data buffer leaves the
  // name buffer as it was too.
  if (data && *data_size < value.data.size()) {
    *data_size = static_cast<DWORD>(value.data.size());
    return ERROR_MORE_DATA;
  }
  CopyName(value.name, value_name, value_name_chars);
  if (type) *type = value.type;
  return CopyOut(value.data, data, data_size);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                      LPWSTR klass, LPDWORD class_chars, PFILETIME last_write_time) {
  if (LSTATUS fault = Faulted("RegEnumKeyExW")) return fault;
  if (reserved || (klass && !class_chars)) return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_ENUMERATE_SUB_KEYS, &open)) return status;
  const auto& subkeys = open->key->subkeys;
  if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const Key& subkey = *std::next(subkeys.begin(), index)->second;
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  if (*name_chars < subkey.name.size() + 1) return ERROR_MORE_DATA;
  if (klass && *class_chars < subkey.klass.size() + 1) return ERROR_MORE_DATA;
  CopyName(subkey.name, name, name_chars);
  if (klass) CopyName(subkey.klass, klass, class_chars);
  if (last_write_time) *last_write_time = subkey.last_write;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR klass, LPDWORD class_chars, LPDWORD reserved,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, PFILETIME last_write_time) {
  if (LSTATUS fault = Faulted("RegQueryInfoKeyW")) return fault;
  if (reserved || (klass && !class_chars)) return ERROR_INVALID_PARAMETER;
  if (security_descriptor_size) {
    Unsupported("RegQueryInfoKeyW: the model keeps no security descriptors");
    return ERROR_NOT_SUPPORTED;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_QUERY_VALUE, &open)) return status;
  const Key& k = *open->key;
  if (klass) {
    if (LSTATUS status = CopyName(k.klass, klass, class_chars)) return status;
  }
  DWORD longest_subkey = 0, longest_class = 0, longest_name = 0, largest_data = 0;
  for (const auto& [folded, subkey] : k.subkeys) {
    longest_subkey = std::max(longest_subkey, static_cast<DWORD>(subkey->name.size()));
    longest_class = std::max(longest_class, static_cast<DWORD>(subkey->klass.size()));
  }
  for (const Value& value : k.values) {
    longest_name = std::max(longest_name, static_cast<DWORD>(value.name.size()));
    largest_data = std::max(largest_data, static_cast<DWORD>(value.data.size()));
  }
  if (sub_keys) *sub_keys = static_cast<DWORD>(k.subkeys.size());
  if (max_sub_key_len) *max_sub_key_len = longest_subkey;
  if (max_class_len) *max_class_len = longest_class;
  if (values) *values = static_cast<DWORD>(k.values.size());
  if (max_value_name_len) *max_value_name_len = longest_name;
  if (max_value_len) *max_value_len = largest_data;
  if (last_write_time) *last_write_time = k.last_write;
  return ERROR_SUCCESS;
}

// ---- Deleting keys -----------------------------------------------------------------------------

namespace {

LSTATUS DeleteKey(const char* function, HKEY key, LPCWSTR sub_key, REGSAM sam) {
  if (LSTATUS fault = Faulted(function)) return fault;
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  if (LSTATUS status = CheckViewFlags(sam)) return status;
  std::vector<wstring> names;
  if (LSTATUS status = SplitPath(sub_key, &names)) return status;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> from;
  if (LSTATUS status = UsableLocked(registry, key, 0, &from)) return status;
  std::shared_ptr<Key> target;
  if (LSTATUS status = WalkLocked(registry, *from, names, sam, false, 0, &target, nullptr))
    return status;
  // A root cannot be deleted, nor a key that still has subkeys.
  if (!target->parent || !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
  DeleteLocked(registry, target.get());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  return DeleteKey("RegDeleteKeyW", key, sub_key, 0);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM sam, DWORD reserved) {
  if (reserved != 0) {
    if (LSTATUS fault = Faulted("RegDeleteKeyExW")) return fault;
    return ERROR_INVALID_PARAMETER;
  }
  return DeleteKey("RegDeleteKeyExW", key, sub_key, sam & KEY_WOW64_RES);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  if (LSTATUS fault = Faulted("RegDeleteTreeW")) return fault;
  std::vector<wstring> names;
  if (LSTATUS status = SplitPath(sub_key, &names)) return status;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> from;
  // The tree is walked through the handle: it must be allowed to list keys and read values.
  if (LSTATUS status =
          UsableLocked(registry, key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &from))
    return status;
  std::shared_ptr<Key> target;
  if (LSTATUS status = WalkLocked(registry, *from, names, 0, false, 0, &target, nullptr))
    return status;
  if (sub_key && *sub_key) {
    if (!target->parent) return ERROR_ACCESS_DENIED;
    DeleteLocked(registry, target.get());
    return ERROR_SUCCESS;
  }
  // Without a subkey the key itself stays, emptied of its subkeys and values.
  while (!target->subkeys.empty()) DeleteLocked(registry, target->subkeys.begin()->second.get());
  if (!target->values.empty()) {
    target->values.clear();
    TouchLocked(registry, target.get(), REG_NOTIFY_CHANGE_LAST_SET);
  }
  return ERROR_SUCCESS;
}

// ---- Change notification -----------------------------------------------------------------------

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event,
                                BOOL asynchronous) {
  if (LSTATUS fault = Faulted("RegNotifyChangeKeyValue")) return fault;
  const DWORD filter = notify_filter & ~static_cast<DWORD>(REG_NOTIFY_THREAD_AGNOSTIC);
  if ((filter & ~kWatchFilters) || !(filter & kWatchFilters)) return ERROR_INVALID_PARAMETER;
  if (!asynchronous) {
    Unsupported("RegNotifyChangeKeyValue: synchronous waits");
    return ERROR_NOT_SUPPORTED;
  }
  if (!event) return ERROR_INVALID_PARAMETER;
  EventReference target = internal::ReferenceEvent(event);
  if (!target) return ERROR_INVALID_HANDLE;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (LSTATUS status = UsableLocked(registry, key, KEY_NOTIFY, &open)) return status;
  if (!open->watch_fixed) {
    open->watch_fixed = true;
    open->watch_subtree = watch_subtree != FALSE;
    open->watch_filter = filter;
  }
  // Arming starts a new wait: the event is reset, as for any asynchronous request with an event.
  internal::UnsignalEvent(target);
  const bool thread_bound = !(notify_filter & REG_NOTIFY_THREAD_AGNOSTIC);
  open->pending.push_back(Watch{std::move(target), internal::CurrentThreadId(), thread_bound});
  return ERROR_SUCCESS;
}
