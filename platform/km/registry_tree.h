// The machine's one registry: a tree of keys with typed values, shared by the kernel's Zw* routines and the
// user-mode registry API. Pure C++ (no kernel services), thread-safe.
//
// Paths are `\`-separated and compared case-insensitively; the stored case of each name is kept. Kernel
// paths start at the tree's root ("\Registry\Machine\System\..."); the Win32 root names are mapped onto it
// in registry_roots.h.
//
// A `Key` is a counted reference to a node. A key that has been deleted stays valid as a reference; every
// operation on it then fails with STATUS_KEY_DELETED, as an open handle to a deleted key does on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/nt_types.h"

// Value types (the numbering is Windows').
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
inline constexpr ULONG REG_LINK = 6;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_RESOURCE_LIST = 8;
inline constexpr ULONG REG_QWORD = 11;

// Change filters of a watch (RegNotifyChangeKeyValue's numbering).
inline constexpr ULONG REG_NOTIFY_CHANGE_NAME = 0x1;        // subkey created or deleted
inline constexpr ULONG REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // not produced by this tree
inline constexpr ULONG REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // value set or deleted
inline constexpr ULONG REG_NOTIFY_CHANGE_SECURITY = 0x8;    // not produced by this tree

namespace platform::registry {

// Longest key name component and value name, in characters, as Windows enforces them.
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;

class KeyNode;
using Key = std::shared_ptr<KeyNode>;

struct Value {
  std::u16string name;  // stored case; empty = the key's default value
  ULONG type = REG_NONE;
  std::vector<UCHAR> data;
};

struct KeyInfo {
  std::u16string name;  // last component, stored case; empty for the root
  ULONG subkeys = 0;
  ULONG values = 0;
  ULONG maxSubkeyNameChars = 0;
  ULONG maxValueNameChars = 0;
  ULONG maxValueDataBytes = 0;
  LONGLONG lastWriteTime = 0;  // 100 ns units since 1601 (FILETIME), updated on every change of the key
};

using WatchId = std::uint64_t;

class RegistryTree {
 public:
  RegistryTree();
  ~RegistryTree();
  RegistryTree(const RegistryTree&) = delete;
  RegistryTree& operator=(const RegistryTree&) = delete;

  Key Root() const;

  // Path lookups relative to `base` (null = the root). Leading and doubled separators are not allowed
  // except one leading `\` when base is null. An empty path names `base` itself.
  NTSTATUS OpenKey(const Key& base, std::u16string_view path, Key* out) const;
  // Creates every missing component. `created` (optional) tells whether the last component is new.
  NTSTATUS CreateKey(const Key& base, std::u16string_view path, Key* out, bool* created = nullptr);

  // Refuses a key that still has subkeys (STATUS_CANNOT_DELETE), as ZwDeleteKey and RegDeleteKey do.
  NTSTATUS DeleteKey(const Key& key);
  // Deletes the key and everything below it (RegDeleteTree). The root itself only loses its children.
  NTSTATUS DeleteTree(const Key& key);

  NTSTATUS SetValue(const Key& key, std::u16string_view name, ULONG type, const void* data, size_t size);
  NTSTATUS QueryValue(const Key& key, std::u16string_view name, Value* out) const;
  NTSTATUS DeleteValue(const Key& key, std::u16string_view name);

  // Enumeration: subkeys in case-insensitive name order, values in creation order. Past the end:
  // STATUS_NO_MORE_ENTRIES.
  NTSTATUS EnumerateKey(const Key& key, ULONG index, std::u16string* name) const;
  NTSTATUS EnumerateValue(const Key& key, ULONG index, Value* out) const;
  NTSTATUS QueryKey(const Key& key, KeyInfo* out) const;

  // Full path from the root with stored case ("\Registry\Machine\..."); empty for a deleted key.
  std::u16string PathOf(const Key& key) const;
  bool IsDeleted(const Key& key) const;

  // One-shot watch, the model of RegNotifyChangeKeyValue: `fired` runs once, outside the tree's lock, on
  // the thread that made the first matching change (a change of the key itself, or with `subtree` of any
  // key below it). Deleting the watched key fires it too. A watch on a deleted key fires at once.
  WatchId Watch(const Key& key, bool subtree, ULONG filter, std::function<void()> fired);
  // True when the watch was still armed (it will not fire any more).
  bool CancelWatch(WatchId id);
  // Watches armed and not yet fired, on any key (tests wait for watchers to be ready).
  size_t ArmedWatches() const;
  // Counts changes of the key itself (`subtree` false) or of the key and everything below it.
  std::uint64_t ChangeCount(const Key& key, bool subtree) const;

  // Empties the tree: every existing Key becomes deleted, every watch is dropped without firing.
  void Reset();

  // The clock used for last-write times; tests and the machine may set their own.
  void SetTimeSource(std::function<LONGLONG()> now);

 private:
  struct Pending;
  NTSTATUS Walk(const Key& base, std::u16string_view path, bool create, Key* out, bool* created,
                Pending* pending);
  void NoteChange(KeyNode* node, ULONG kind, Pending* pending);
  void Fire(Pending& pending);
  void MarkDeleted(KeyNode* node, Pending* pending);

  mutable std::mutex lock_;
  Key root_;
  std::function<LONGLONG()> now_;
  struct WatchEntry;
  std::vector<std::unique_ptr<WatchEntry>> watches_;
  WatchId nextWatch_ = 1;
};

// Case-insensitive comparison of names as the registry does it (upper-case folding).
bool NamesEqual(std::u16string_view a, std::u16string_view b);
int CompareNames(std::u16string_view a, std::u16string_view b);

// The machine's one tree.
RegistryTree& Tree();
// Gives tests a fresh, empty tree (the same object, emptied).
void ResetTree();

}  // namespace platform::registry
