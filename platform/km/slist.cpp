// SLISTs: the header's second word carries a guard bit that serialises operations on the list, so pushes
// and pops are atomic against each other at any IRQL without the ABA hazards of a bare pointer swap.
#include "platform/km/slist.h"

#include <atomic>
#include <thread>

namespace {

// While this top bit of Region is set, one HeaderGuard owns the list and every other operation
// spins.
constexpr ULONGLONG kGuardBit = 1ull << 63;
constexpr ULONGLONG kDepthMask = 0xFFFF;
constexpr ULONGLONG kSequenceUnit = 1ull << 16;
// The sequence takes bits 16 to 62, and the mask drops any carry into the guard bit, so the
// sequence wraps. Example: value_ 0x30002 (sequence 3, depth 2) pushed to depth 3 becomes 0x40003.
constexpr ULONGLONG kSequenceMask = ~(kGuardBit | kDepthMask);

// Holds the header's guard bit for the lifetime of the object.
class HeaderGuard {
 public:
  // Test-and-test-and-set: the relaxed load skips the exchange while the bit is set, a weak
  // exchange that fails spuriously just loops, and after 64 tries the thread yields. value_ keeps
  // the word without the guard bit.
  explicit HeaderGuard(PSLIST_HEADER header) : region_(header->Region), first_(header->Alignment) {
    for (unsigned spins = 0;; ++spins) {
      ULONGLONG value = region_.load(std::memory_order_relaxed);
      if ((value & kGuardBit) == 0 &&
          region_.compare_exchange_weak(value, value | kGuardBit, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        value_ = value;
        return;
      }
      if (spins > 64) std::this_thread::yield();
    }
  }
  // Storing value_ clears the guard bit and, by release order, publishes the first_ written by
  // Set; without a Set the word returns to its old value.
  ~HeaderGuard() { region_.store(value_, std::memory_order_release); }

  PSLIST_ENTRY First() const {
    return reinterpret_cast<PSLIST_ENTRY>(first_.load(std::memory_order_relaxed));
  }
  USHORT Depth() const { return static_cast<USHORT>(value_ & kDepthMask); }
  void Set(PSLIST_ENTRY first, USHORT depth) {
    first_.store(reinterpret_cast<ULONGLONG>(first), std::memory_order_relaxed);
    // Every change bumps the sequence, flush included, so Region differs after each operation even
    // when the depth ends the same.
    value_ = ((value_ + kSequenceUnit) & kSequenceMask) | depth;
  }

 private:
  std::atomic_ref<ULONGLONG> region_;
  std::atomic_ref<ULONGLONG> first_;
  ULONGLONG value_ = 0;
};

}  // namespace

void InitializeSListHead(PSLIST_HEADER SListHead) {
  std::atomic_ref<ULONGLONG>(SListHead->Alignment).store(0, std::memory_order_relaxed);
  // Region is stored last with release, so a thread that sees it cleared also sees the null first
  // entry.
  std::atomic_ref<ULONGLONG>(SListHead->Region).store(0, std::memory_order_release);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  HeaderGuard guard(ListHead);
  PSLIST_ENTRY first = guard.First();
  ListEntry->Next = first;
  guard.Set(ListEntry, static_cast<USHORT>(guard.Depth() + 1));
  return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  HeaderGuard guard(ListHead);
  PSLIST_ENTRY first = guard.First();
  // first->Next is read under the guard, so no other operation can change the head before Set; an
  // empty list is left unchanged and null is returned.
  if (first != nullptr) guard.Set(first->Next, static_cast<USHORT>(guard.Depth() - 1));
  return first;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
  HeaderGuard guard(ListHead);
  PSLIST_ENTRY first = guard.First();
  guard.Set(nullptr, 0);
  return first;
}

USHORT QueryDepthSList(PSLIST_HEADER SListHead) {
  // No guard is taken: during an operation the word holds the old depth plus the guard bit, which
  // the mask drops.
  return static_cast<USHORT>(std::atomic_ref<ULONGLONG>(SListHead->Region).load(std::memory_order_acquire) &
                             kDepthMask);
}

PSLIST_ENTRY FirstEntrySList(PSLIST_HEADER SListHead) {
  // No guard is taken: Set writes this word before the guard is released, so it can show a new
  // first entry while the depth is still the old one.
  return reinterpret_cast<PSLIST_ENTRY>(
      std::atomic_ref<ULONGLONG>(SListHead->Alignment).load(std::memory_order_acquire));
}

PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK) {
  return InterlockedPushEntrySList(ListHead, ListEntry);
}

PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK) {
  return InterlockedPopEntrySList(ListHead);
}

USHORT ExQueryDepthSList(PSLIST_HEADER SListHead) { return QueryDepthSList(SListHead); }

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  platform::km::AcquireSpinLockRaw(Lock, "ExInterlockedInsertHeadList");
  // An empty head points to itself, so the previous first is reported as null rather than as the
  // head.
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  platform::km::ReleaseSpinLockRaw(Lock, "ExInterlockedInsertHeadList");
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  platform::km::AcquireSpinLockRaw(Lock, "ExInterlockedInsertTailList");
  PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  platform::km::ReleaseSpinLockRaw(Lock, "ExInterlockedInsertTailList");
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  platform::km::AcquireSpinLockRaw(Lock, "ExInterlockedRemoveHeadList");
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  platform::km::ReleaseSpinLockRaw(Lock, "ExInterlockedRemoveHeadList");
  return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
  platform::km::AcquireSpinLockRaw(Lock, "ExInterlockedPushEntryList");
  PSINGLE_LIST_ENTRY first = ListHead->Next;
  PushEntryList(ListHead, ListEntry);
  platform::km::ReleaseSpinLockRaw(Lock, "ExInterlockedPushEntryList");
  return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  platform::km::AcquireSpinLockRaw(Lock, "ExInterlockedPopEntryList");
  PSINGLE_LIST_ENTRY first = PopEntryList(ListHead);
  platform::km::ReleaseSpinLockRaw(Lock, "ExInterlockedPopEntryList");
  return first;
}
