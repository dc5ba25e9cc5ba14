/*
 * Holds the registry as an in-memory tree of shared key nodes, with names compared
 * case-insensitively through a fixed uppercase folding. Every public call takes the one mutex.
 * Mutating calls edit nodes under it and report each change through NoteChange, which stamps write
 * times, bumps counters up the parent chain and unlinks matching one-shot watches. Those watches'
 * callbacks go into a Pending list that Fire runs only after the lock is released. Removed keys
 * are flagged deleted and detached rather than freed, so later calls through a stale Key get
 * STATUS_KEY_DELETED, and Tree() hands out the single process-wide instance.
 */
#include "platform/km/registry_tree.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace platform::registry {

class KeyNode {
 public:
  std::u16string name;
  KeyNode* parent = nullptr;  // null for the root and for deleted keys
  std::vector<Key> children;  // kept in CompareNames order
  std::vector<Value> values;  // creation order
  bool deleted = false;
  // ownChanges counts changes to this key itself; subtreeChanges also counts every change to any
  // descendant, and ChangeCount reads either one.
  std::uint64_t ownChanges = 0;
  std::uint64_t subtreeChanges = 0;
  // Stamp taken from now_ when the key is created and again on each change noted on it.
  LONGLONG lastWrite = 0;
};

struct RegistryTree::WatchEntry {
  WatchId id;
  Key key;  // keeps the node alive so pointer comparisons stay meaningful
  bool subtree;
  // Bit mask tested against the kind passed to NoteChange; deletion of the watched key fires the
  // watch regardless of it.
  ULONG filter;
  // Runs at most once: the entry is unlinked when it fires.
  std::function<void()> fired;
};

// Callbacks collected under the lock and run after it is dropped, so a callback may use the tree.
struct RegistryTree::Pending {
  std::vector<std::function<void()>> callbacks;
};

namespace {

// Maps one UTF-16 unit to an uppercase form, for example 'a' to 'A', for the listed ranges only;
// every other unit, surrogates included, is returned unchanged, so names are compared unit by unit
// without full Unicode case rules.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && (c & 1) == 1 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
    return static_cast<char16_t>(c - 1);  // Latin Extended-A pairs
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);  // Greek
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Default time source; SetTimeSource can replace it.
LONGLONG SystemTimeNow() {
  // FILETIME: 100 ns units since 1601-01-01.
  constexpr LONGLONG kEpochDelta = 116444736000000000LL;
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return kEpochDelta + since1970.count() / 100;
}

// Splits a path into components; false when a component is empty or too long.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  parts->clear();
  // An empty path has no components and succeeds, so Walk returns its starting key.
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t sep = path.find(u'\\', start);
    std::u16string_view part = path.substr(start, sep == std::u16string_view::npos ? sep : sep - start);
    // Catches doubled, leading or trailing separators: "A\\B" or "A\" yields an empty component,
    // and the whole path fails.
    if (part.empty() || part.size() > kMaxKeyNameChars) return false;
    parts->push_back(part);
    if (sep == std::u16string_view::npos) return true;
    start = sep + 1;
  }
}

// Binary search that relies on children staying sorted by CompareNames; returns end() when no
// child matches.
std::vector<Key>::iterator FindChild(KeyNode* node, std::u16string_view name) {
  auto it =
      std::lower_bound(node->children.begin(), node->children.end(), name,
                       [](const Key& k, std::u16string_view n) { return CompareNames(k->name, n) < 0; });
  if (it != node->children.end() && NamesEqual((*it)->name, name)) return it;
  return node->children.end();
}

// Linear scan, since values keep creation order rather than sorted order.
Value* FindValue(KeyNode* node, std::u16string_view name) {
  for (auto& v : node->values)
    if (NamesEqual(v.name, name)) return &v;
  return nullptr;
}

}  // namespace

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Compares folded units, then puts a strict prefix before the longer name: "ab" sorts before
// "ABC", and "Ab" against "aB" gives 0.
int CompareNames(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

RegistryTree::RegistryTree() : root_(std::make_shared<KeyNode>()), now_(SystemTimeNow) {
  root_->lastWrite = now_();
}

RegistryTree::~RegistryTree() = default;

Key RegistryTree::Root() const { return root_; }

// A null function restores the system clock.
void RegistryTree::SetTimeSource(std::function<LONGLONG()> now) {
  std::lock_guard<std::mutex> g(lock_);
  now_ = now ? std::move(now) : std::function<LONGLONG()>(SystemTimeNow);
}

// Example: setting a value under \A\B bumps B's own count and the subtree counts of B, A and the
// root. A subtree watch on A whose filter includes REG_NOTIFY_CHANGE_LAST_SET is unlinked and its
// callback queued, while a non-subtree watch on A is not hit.
void RegistryTree::NoteChange(KeyNode* node, ULONG kind, Pending* pending) {
  node->ownChanges++;
  node->lastWrite = now_();
  for (KeyNode* n = node; n; n = n->parent) n->subtreeChanges++;
  for (auto it = watches_.begin(); it != watches_.end();) {
    WatchEntry& w = **it;
    bool hit = false;
    if ((w.filter & kind) != 0) {
      if (w.key.get() == node) {
        hit = true;
      } else if (w.subtree) {
        for (KeyNode* n = node->parent; n && !hit; n = n->parent) hit = (n == w.key.get());
      }
    }
    if (hit) {
      pending->callbacks.push_back(std::move(w.fired));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// Recurses depth-first, so every descendant is flagged and detached; it notes no change itself and
// leaves the parent's notification to the caller.
void RegistryTree::MarkDeleted(KeyNode* node, Pending* pending) {
  for (auto& child : node->children) MarkDeleted(child.get(), pending);
  node->children.clear();
  node->deleted = true;
  node->parent = nullptr;
  // Watches on a key that goes away fire whatever their filter: the watcher must learn it is gone.
  for (auto it = watches_.begin(); it != watches_.end();) {
    if ((*it)->key.get() == node) {
      pending->callbacks.push_back(std::move((*it)->fired));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// Callbacks moved out of an entry may be empty, hence the test; callers run this only after
// releasing the lock.
void RegistryTree::Fire(Pending& pending) {
  for (auto& fn : pending.callbacks)
    if (fn) fn();
  pending.callbacks.clear();
}

// Only a null base strips one leading separator. The path is split before any node is touched, so
// an invalid path creates nothing. Each missing component is inserted in sorted position and noted
// on its parent as a name change, so creating A\B\C from an empty root makes three NoteChange
// calls.
NTSTATUS RegistryTree::Walk(const Key& base, std::u16string_view path, bool create, Key* out, bool* created,
                            Pending* pending) {
  if (created) *created = false;
  Key node = base ? base : root_;
  if (!base && !path.empty() && path.front() == u'\\') path.remove_prefix(1);
  if (node->deleted) return STATUS_KEY_DELETED;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  for (auto part : parts) {
    auto it = FindChild(node.get(), part);
    if (it != node->children.end()) {
      node = *it;
      continue;
    }
    if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto child = std::make_shared<KeyNode>();
    child->name.assign(part);
    child->parent = node.get();
    child->lastWrite = now_();
    auto pos =
        std::lower_bound(node->children.begin(), node->children.end(), part,
                         [](const Key& k, std::u16string_view n) { return CompareNames(k->name, n) < 0; });
    node->children.insert(pos, child);
    NoteChange(node.get(), REG_NOTIFY_CHANGE_NAME, pending);
    node = child;
    // Ends true if any component was new, even when earlier ones already existed.
    if (created) *created = true;
  }
  *out = node;
  return STATUS_SUCCESS;
}

// Walk without create never reaches NoteChange, so the pending list stays empty and nothing fires;
// the const_cast only reuses that shared path.
NTSTATUS RegistryTree::OpenKey(const Key& base, std::u16string_view path, Key* out) const {
  std::lock_guard<std::mutex> g(lock_);
  Pending unused;
  return const_cast<RegistryTree*>(this)->Walk(base, path, false, out, nullptr, &unused);
}

NTSTATUS RegistryTree::CreateKey(const Key& base, std::u16string_view path, Key* out, bool* created) {
  Pending pending;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> g(lock_);
    status = Walk(base, path, true, out, created, &pending);
  }
  Fire(pending);
  return status;
}

NTSTATUS RegistryTree::DeleteKey(const Key& key) {
  Pending pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    // Only a non-root key without subkeys can be removed here; DeleteTree handles a key that has
    // subkeys.
    if (key == root_ || !key->children.empty()) return STATUS_CANNOT_DELETE;
    // Saved before MarkDeleted clears the parent pointer.
    KeyNode* parent = key->parent;
    parent->children.erase(FindChild(parent, key->name));
    MarkDeleted(key.get(), &pending);
    NoteChange(parent, REG_NOTIFY_CHANGE_NAME, &pending);
  }
  Fire(pending);
  return STATUS_SUCCESS;
}

NTSTATUS RegistryTree::DeleteTree(const Key& key) {
  Pending pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    // Deleting the root empties it but keeps the node and its values, so it stays usable; no
    // change is noted when it had no subkeys.
    if (key == root_) {
      if (!root_->children.empty()) {
        for (auto& child : root_->children) MarkDeleted(child.get(), &pending);
        root_->children.clear();
        NoteChange(root_.get(), REG_NOTIFY_CHANGE_NAME, &pending);
      }
    } else {
      KeyNode* parent = key->parent;
      // A copy keeps the node alive across the erase, even when key refers to the very entry being
      // erased.
      Key keep = key;
      parent->children.erase(FindChild(parent, key->name));
      MarkDeleted(keep.get(), &pending);
      NoteChange(parent, REG_NOTIFY_CHANGE_NAME, &pending);
    }
  }
  Fire(pending);
  return STATUS_SUCCESS;
}

NTSTATUS RegistryTree::SetValue(const Key& key, std::u16string_view name, ULONG type, const void* data,
                                size_t size) {
  // Checked before locking because they depend only on the arguments; a zero size with null data
  // stores empty data.
  if (name.size() > kMaxValueNameChars) return STATUS_INVALID_PARAMETER;
  if (size > 0 && !data) return STATUS_INVALID_PARAMETER;
  Pending pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    const auto* bytes = static_cast<const UCHAR*>(data);
    Value* v = FindValue(key.get(), name);
    // A new name is appended, keeping creation order; an existing one keeps its place and has its
    // type and data replaced.
    if (!v) {
      key->values.push_back(Value{std::u16string(name), type, {}});
      v = &key->values.back();
    }
    v->type = type;
    v->data.assign(bytes, bytes + size);
    NoteChange(key.get(), REG_NOTIFY_CHANGE_LAST_SET, &pending);
  }
  Fire(pending);
  return STATUS_SUCCESS;
}

NTSTATUS RegistryTree::QueryValue(const Key& key, std::u16string_view name, Value* out) const {
  std::lock_guard<std::mutex> g(lock_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  const Value* v = FindValue(key.get(), name);
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  *out = *v;
  return STATUS_SUCCESS;
}

NTSTATUS RegistryTree::DeleteValue(const Key& key, std::u16string_view name) {
  Pending pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    auto& vals = key->values;
    auto it =
        std::find_if(vals.begin(), vals.end(), [&](const Value& v) { return NamesEqual(v.name, name); });
    if (it == vals.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Later values shift down, so their enumeration indices change.
    vals.erase(it);
    NoteChange(key.get(), REG_NOTIFY_CHANGE_LAST_SET, &pending);
  }
  Fire(pending);
  return STATUS_SUCCESS;
}

// Indices follow the sorted child order, so a create or delete between calls can shift them.
NTSTATUS RegistryTree::EnumerateKey(const Key& key, ULONG index, std::u16string* name) const {
  std::lock_guard<std::mutex> g(lock_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
  *name = key->children[index]->name;
  return STATUS_SUCCESS;
}

NTSTATUS RegistryTree::EnumerateValue(const Key& key, ULONG index, Value* out) const {
  std::lock_guard<std::mutex> g(lock_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  *out = key->values[index];
  return STATUS_SUCCESS;
}

// Maxima are in characters for names and in bytes for data, found by a full scan; they stay zero
// for an empty key.
NTSTATUS RegistryTree::QueryKey(const Key& key, KeyInfo* out) const {
  std::lock_guard<std::mutex> g(lock_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  KeyInfo info;
  info.name = key->name;
  info.subkeys = static_cast<ULONG>(key->children.size());
  info.values = static_cast<ULONG>(key->values.size());
  for (const auto& c : key->children)
    info.maxSubkeyNameChars = std::max<ULONG>(info.maxSubkeyNameChars, static_cast<ULONG>(c->name.size()));
  for (const auto& v : key->values) {
    info.maxValueNameChars = std::max<ULONG>(info.maxValueNameChars, static_cast<ULONG>(v.name.size()));
    info.maxValueDataBytes = std::max<ULONG>(info.maxValueDataBytes, static_cast<ULONG>(v.data.size()));
  }
  info.lastWriteTime = key->lastWrite;
  *out = std::move(info);
  return STATUS_SUCCESS;
}

// Collects nodes up to but not including the root, then joins them root-first: root, Registry,
// Machine gives "\Registry\Machine". The root alone gives "\", and a deleted key gives an empty
// string.
std::u16string RegistryTree::PathOf(const Key& key) const {
  std::lock_guard<std::mutex> g(lock_);
  if (!key || key->deleted) return {};
  std::vector<const KeyNode*> chain;
  for (const KeyNode* n = key.get(); n && n->parent; n = n->parent) chain.push_back(n);
  if (chain.empty()) return u"\\";
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += u'\\';
    path += (*it)->name;
  }
  return path;
}

bool RegistryTree::IsDeleted(const Key& key) const {
  std::lock_guard<std::mutex> g(lock_);
  return !key || key->deleted;
}

// A null or deleted key gets a fresh id but no entry: its callback runs at once, outside the lock,
// and CancelWatch on that id returns false.
WatchId RegistryTree::Watch(const Key& key, bool subtree, ULONG filter, std::function<void()> fired) {
  WatchId id;
  {
    std::lock_guard<std::mutex> g(lock_);
    id = nextWatch_++;
    if (key && !key->deleted) {
      watches_.push_back(
          std::make_unique<WatchEntry>(WatchEntry{id, key, subtree, filter, std::move(fired)}));
      return id;
    }
  }
  if (fired) fired();
  return id;
}

// Returns false once the watch has fired, since firing unlinks the entry.
bool RegistryTree::CancelWatch(WatchId id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own arbitrary state
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return w->id == id; });
  if (it == watches_.end()) return false;
  dropped = std::move((*it)->fired);
  watches_.erase(it);
  return true;
}

size_t RegistryTree::ArmedWatches() const {
  std::lock_guard<std::mutex> g(lock_);
  return watches_.size();
}

std::uint64_t RegistryTree::ChangeCount(const Key& key, bool subtree) const {
  std::lock_guard<std::mutex> g(lock_);
  // A null key yields 0.
  if (!key) return 0;
  return subtree ? key->subtreeChanges : key->ownChanges;
}

// Keeps the root node, so Keys to it stay valid, while every other node is flagged deleted for
// anyone still holding it. The watch entries move into a local vector, so they and their callbacks
// are destroyed after the lock is released.
void RegistryTree::Reset() {
  Pending discarded;
  std::vector<std::unique_ptr<WatchEntry>> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    dropped.swap(watches_);
    for (auto& child : root_->children) MarkDeleted(child.get(), &discarded);
    root_->children.clear();
    root_->values.clear();
    root_->ownChanges = root_->subtreeChanges = 0;
    root_->lastWrite = now_();
  }
  // Neither the dropped watches nor anything collected while emptying fire.
}

RegistryTree& Tree() {
  static RegistryTree* tree = new RegistryTree();  // never destroyed: threads may outlive static teardown
  return *tree;
}

void ResetTree() { Tree().Reset(); }

}  // namespace platform::registry
