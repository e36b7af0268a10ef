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
//
// Windows answers each enumeration index and each name in about constant time however many
// subkeys or values a key has; so does the model (subkeys: an ordered tree that also counts its
// nodes, so logarithmic time; values: a list with an index by name), so that a machine of 100 000
// endpoints is listed in time linear in its endpoints.
// Nothing here recurses per level of a key tree: a tree is created, deleted and freed with loops.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/model/kernel_impl.h"

namespace model {
namespace {

using internal::EventReference;

// ERROR_NOACCESS: what Windows answers when a length names bytes behind a null pointer.
constexpr LSTATUS kErrorNoAccess = 998;
// Windows' limits: a key name of 255 characters, a value name of 16 383, a tree 512 levels deep.
// Windows documents the limits but not its answer past them. Past a name's limit Wine 8 was seen
// to answer ERROR_INVALID_PARAMETER when a name is given to be created or set, and
// ERROR_FILE_NOT_FOUND when one is looked for (no such name can exist); the model answers the
// same. For a key past the depth limit (Wine has none) the model answers in the same way, and
// creates nothing. Levels are counted below the root key (HKLM\SOFTWARE is one deep),
// after WOW64 redirection.
constexpr DWORD kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyDepth = 512;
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

// An ordered map that also finds its n-th entry in logarithmic time (a red-black tree whose
// nodes count the nodes below them).
template <typename K, typename V>
using CountedMap = __gnu_pbds::tree<K, V, std::less<K>, __gnu_pbds::rb_tree_tag,
                                    __gnu_pbds::tree_order_statistics_node_update>;

struct Value {
  wstring name;
  wstring folded;  // the name as compared
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A key's values in the order they were first set. A key of a few values is searched through;
// one of many keeps an index from folded name to position as well, so that a name is found in
// constant time however many values the key has. Deleting a value moves every later one down by
// one index, as on Windows.
class ValueList {
 public:
  size_t size() const { return m_Values.size(); }
  bool empty() const { return m_Values.empty(); }

  Value* Find(const wstring& name) { return FindFolded(Fold(name)); }
  Value* FindFolded(const wstring& folded) {
    const size_t at = PositionOf(folded);
    return at == kNowhere ? nullptr : &m_Values[at];
  }
  const Value* At(size_t index) const { return index < m_Values.size() ? &m_Values[index] : nullptr; }
  // `folded` is Fold(name), of a name the list does not hold yet. The reference holds until the
  // list next changes.
  Value& Add(const wstring& name, wstring folded) {
    m_Values.push_back(Value{name, std::move(folded), REG_NONE, {}});
    if (!m_Index.empty()) {
      m_Index.emplace(m_Values.back().folded, m_Values.size() - 1);
    } else if (m_Values.size() > kSearchedThrough) {
      for (size_t at = 0; at < m_Values.size(); ++at) m_Index.emplace(m_Values[at].folded, at);
    }
    return m_Values.back();
  }
  bool Erase(const wstring& name) {
    const wstring folded = Fold(name);
    const size_t at = PositionOf(folded);
    if (at == kNowhere) return false;
    m_Values.erase(m_Values.begin() + static_cast<std::ptrdiff_t>(at));
    if (!m_Index.empty()) {
      m_Index.erase(folded);
      for (auto& entry : m_Index)
        if (entry.second > at) --entry.second;
    }
    return true;
  }
  void Clear() {
    m_Values.clear();
    m_Index.clear();
  }
  const std::vector<Value>& All() const { return m_Values; }

 private:
  static constexpr size_t kSearchedThrough = 16;
  static constexpr size_t kNowhere = static_cast<size_t>(-1);

  size_t PositionOf(const wstring& folded) const {
    if (m_Index.empty()) {
      for (size_t at = 0; at < m_Values.size(); ++at)
        if (m_Values[at].folded == folded) return at;
      return kNowhere;
    }
    auto found = m_Index.find(folded);
    return found == m_Index.end() ? kNowhere : found->second;
  }

  std::vector<Value> m_Values;                   // in creation order
  std::unordered_map<wstring, size_t> m_Index;  // folded name -> position, for many values
};

struct Key;
using Subkeys = CountedMap<wstring, std::shared_ptr<Key>>;  // by folded name

// Hands the keys of `subkeys`, and everything below them, back one at a time: each is emptied of
// its own subkeys before it can go, so that freeing a tree of any depth is a loop, never a
// recursion of destructors.
void ReleaseSubkeys(Subkeys& subkeys);

struct Key {
  wstring name;
  wstring folded;         // the name as compared
  Key* parent = nullptr;  // null for a root, and once the key is deleted
  Subkeys subkeys;
  ValueList values;
  wstring klass;
  bool is_volatile = false;
  bool deleted = false;
  FILETIME last_write{};
  REGSAM denied = 0;  // rights that the key's security refuses to every caller (DenyKeyAccess)

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { ReleaseSubkeys(subkeys); }

  Key* FindSubkey(const wstring& subkey_name) {
    auto found = subkeys.find(Fold(subkey_name));
    return found == subkeys.end() ? nullptr : found->second.get();
  }
};

void ReleaseSubkeys(Subkeys& subkeys) {
  std::vector<std::shared_ptr<Key>> pending;
  for (auto& entry : subkeys) pending.push_back(std::move(entry.second));
  subkeys.clear();
  while (!pending.empty()) {
    std::shared_ptr<Key> key = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : key->subkeys) pending.push_back(std::move(entry.second));
    key->subkeys.clear();
    // `key` goes here when nothing else holds it, with no subkey left to free.
  }
}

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

// The value that GrowValueAtEveryEnum makes grow, if any.
struct GrowingValue {
  std::weak_ptr<Key> key;
  wstring folded;       // the value's name as compared
  DWORD told = 0;       // the size told last
  long answers = 0;     // the calls answered with a grown size
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Key> local_machine;
  std::shared_ptr<Key> classes_root;
  // Open handles by value; the predefined handles live here too, under their own values.
  std::map<uintptr_t, std::shared_ptr<OpenKey>> handles;
  // Never reset, so that a handle from before a Reset() stays invalid after it.
  uintptr_t next_handle = 0x40000004;
  size_t max_depth = kMaxKeyDepth;
  std::vector<OpenedKey> opened;
  bool opened_dropped = false;  // opens came after the record was full
  GrowingValue growing;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Key> NewKey(const wstring& name, Key* parent) {
  auto key = std::make_shared<Key>();
  key->name = name;
  key->folded = Fold(name);
  key->parent = parent;
  key->last_write = Now();
  if (parent) {
    key->is_volatile = parent->is_volatile;
    parent->subkeys.insert({key->folded, key});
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
  registry.max_depth = kMaxKeyDepth;
  registry.growing = GrowingValue();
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

// Deletes `key` and everything below it. Watchers armed anywhere in the deleted part are
// signalled (their key is gone; a wait on them must end), and the parent's name watchers hear
// that a subkey went away. Handles still open to a deleted key keep it, empty, and are told
// ERROR_KEY_DELETED.
void DeleteLocked(Registry& registry, Key* key) {
  Key* parent = key->parent;
  for (auto& [value, open] : registry.handles)
    if (!open->pending.empty() && IsWithin(open->key.get(), key)) SignalWatches(*open);
  auto entry = parent->subkeys.find(key->folded);
  std::vector<std::shared_ptr<Key>> doomed{std::move(entry->second)};
  parent->subkeys.erase(entry);
  TouchLocked(registry, parent, REG_NOTIFY_CHANGE_NAME);
  // A loop over the deleted part, whatever its depth; each key is emptied as it is reached, so
  // that the last reference to it, wherever it goes, frees no more than the key itself.
  for (size_t next = 0; next < doomed.size(); ++next) {
    Key& doomed_key = *doomed[next];
    for (auto& child : doomed_key.subkeys) doomed.push_back(std::move(child.second));
    doomed_key.subkeys.clear();
    doomed_key.values.Clear();
    doomed_key.parent = nullptr;
    doomed_key.deleted = true;
  }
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

// Whether the key's security lets an open have the rights that `sam` asks for. Windows checks
// each right asked for, a right that stands for several (KEY_READ) as all of its parts, and a
// handle opened with MAXIMUM_ALLOWED gets what is granted and no more.
LSTATUS CheckSecurity(const Key& key, REGSAM sam, REGSAM* granted) {
  if (sam & MAXIMUM_ALLOWED) {
    *granted = KEY_ALL_ACCESS & ~key.denied;
    return ERROR_SUCCESS;
  }
  *granted = Rights(sam);
  return (*granted & key.denied) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// A new handle to `key`, opened from `from` through the names `sub`, and its entry in the record
// of opened keys.
HKEY AddHandleLocked(Registry& registry, std::shared_ptr<Key> key, const OpenKey& from,
                     const std::vector<wstring>& sub, REGSAM access) {
  auto open = std::make_shared<OpenKey>();
  open->key = std::move(key);
  open->root = from.root;
  open->access = access;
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
  return key->parent->subkeys.find(key->folded)->second;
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

// Walks `sub` from the handle's key, as redirected for the view that `sam` asks for. With
// `create`, missing keys are made (the handle must carry KEY_CREATE_SUB_KEY for that) and
// `*created` tells whether the last one was new. The walk starts at the handle's key whenever
// redirection leaves the path down to it as it is, so that a call costs what its own names
// cost, however deep the handle's key lies.
LSTATUS WalkLocked(Registry& registry, const OpenKey& from, const std::vector<wstring>& sub,
                   REGSAM sam, bool create, DWORD options, std::shared_ptr<Key>* result,
                   bool* created) {
  if (sub.empty()) {
    *result = from.key;
    if (created) *created = false;
    return ERROR_SUCCESS;
  }
  // Redirection looks at the first two names from the root; where it inserts a name, it does so
  // there.
  std::vector<Key*> chain;  // the handle's key and its ancestors below the root, bottom up
  for (Key* k = from.key.get(); k->parent; k = k->parent) chain.push_back(k);
  const size_t from_depth = chain.size();
  size_t inserted_at = wstring::npos;
  std::vector<wstring> redirected;
  if (Uses32BitView(sam)) {
    std::vector<wstring> head;
    for (size_t i = 0; i < 2 && i < from_depth + sub.size(); ++i)
      head.push_back(i < from_depth ? chain[from_depth - 1 - i]->name : sub[i - from_depth]);
    redirected = Redirect(from.root, head, sam);
    if (redirected.size() != head.size()) {
      inserted_at = 0;
      while (inserted_at < head.size() && redirected[inserted_at] == head[inserted_at]) ++inserted_at;
    }
  }
  Key* key = from.key.get();
  std::vector<wstring> rewritten;  // the path when it is not `sub` as given
  if (inserted_at != wstring::npos && inserted_at >= from_depth) {
    rewritten = sub;
    rewritten.insert(rewritten.begin() + static_cast<std::ptrdiff_t>(inserted_at - from_depth),
                     redirected[inserted_at]);
  } else if (inserted_at != wstring::npos) {
    // A handle of one view, asked for a key of the other: the path is walked again from the
    // root.
    key = RootKeyLocked(registry, from.root);
    rewritten = PathOf(from.key.get());
    rewritten.insert(rewritten.end(), sub.begin(), sub.end());
    rewritten.insert(rewritten.begin() + static_cast<std::ptrdiff_t>(inserted_at),
                     redirected[inserted_at]);
  }
  const std::vector<wstring>& path = inserted_at == wstring::npos ? sub : rewritten;
  // Deeper than Windows keeps a tree: refused before anything is made, and not found.
  const size_t depth = (key == from.key.get() ? from_depth : 0) + path.size();
  if (depth > registry.max_depth) return create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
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


bool DenyKeyAccess(HKEY root, const wstring& path, REGSAM view, REGSAM rights) {
  auto Narrow = [](const wstring& text) {
    std::string narrow;
    for (WCHAR c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
  };
  std::vector<wstring> names;
  if (SplitPath(path.c_str(), &names) != ERROR_SUCCESS) {
    Unsupported("DenyKeyAccess: not a key path: " + Narrow(path));
    return false;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> from;
  std::shared_ptr<Key> target;
  if (UsableLocked(registry, root, 0, &from) != ERROR_SUCCESS || !from->predefined ||
      WalkLocked(registry, *from, names, view, false, 0, &target, nullptr) != ERROR_SUCCESS) {
    Unsupported("DenyKeyAccess: no such key: " + Narrow(path));
    return false;
  }
  target->denied |= Rights(rights);
  return true;
}

void SetKeyDepthLimit(size_t levels) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.max_depth = levels;
}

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

bool GrowValueAtEveryEnum(HKEY key, const wstring& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<OpenKey> open;
  if (UsableLocked(registry, key, 0, &open) != ERROR_SUCCESS) return false;
  const Value* value = open->key->values.Find(name);
  if (!value) return false;
  registry.growing = GrowingValue{open->key, value->folded, static_cast<DWORD>(value->data.size()), 0};
  return true;
}

long StopGrowingValue() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const long answers = registry.growing.answers;
  registry.growing = GrowingValue();
  return answers;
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
  REGSAM granted = 0;
  if (LSTATUS status = CheckSecurity(*target, sam, &granted)) return status;
  *result = AddHandleLocked(registry, std::move(target), *from, names, granted);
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
  REGSAM granted = 0;
  if (LSTATUS status = CheckSecurity(*target, sam, &granted)) return status;
  if (created && klass) target->klass = klass;
  *result = AddHandleLocked(registry, std::move(target), *from, names, granted);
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
  const wstring name = value_name ? value_name : u"";
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;  // no such value can exist
  const Value* value = open->key->values.Find(name);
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
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  wstring folded = Fold(name);
  Value* value = open->key->values.FindFolded(folded);
  if (!value) value = &open->key->values.Add(name, std::move(folded));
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
  const wstring name = value_name ? value_name : u"";
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;  // no such value can exist
  if (!open->key->values.Erase(name)) return ERROR_FILE_NOT_FOUND;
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
  const Value* found = open->key->values.At(index);
  if (!found) return ERROR_NO_MORE_ITEMS;
  const Value& value = *found;
  if (!value_name || !value_name_chars) return ERROR_INVALID_PARAMETER;
  if (*value_name_chars < value.name.size() + 1) return ERROR_MORE_DATA;
  GrowingValue& growing = registry.growing;
  if (data_size && growing.key.lock() == open->key && growing.folded == value.folded) {
    // Longer than whatever room it was given, and than it said it was the last time.
    const DWORD room = data ? *data_size : 0;
    growing.told = static_cast<DWORD>(std::max({growing.told, room, static_cast<DWORD>(value.data.size())}) + sizeof(WCHAR));
    ++growing.answers;
    *data_size = growing.told;
    if (data) return ERROR_MORE_DATA;
    CopyName(value.name, value_name, value_name_chars);
    if (type) *type = value.type;
    return ERROR_SUCCESS;
  }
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
  const Key& subkey = *subkeys.find_by_order(index)->second;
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
  for (const Value& value : k.values.All()) {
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
    target->values.Clear();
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
