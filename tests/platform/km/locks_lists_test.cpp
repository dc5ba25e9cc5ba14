/*
 * Checks the kernel primitives the rest of the kernel code builds on: IRQL kept per thread, spin
 * locks that raise to DISPATCH_LEVEL and give back the caller's level, interlocked operations with
 * Windows return values, and intrusive doubly and singly linked lists. Each test leaves its thread
 * at PASSIVE_LEVEL with its locks free, the state the IRQL test checks first. Concurrency tests
 * run plain std::thread workers and count the results afterwards instead of timing anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/km/km_test_support.h"

namespace {

TEST(Irql, RaiseAndLowerFollowTheThread) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // old starts at HIGH_LEVEL so the check below shows KeRaiseIrql really wrote the previous level.
  KIRQL old = HIGH_LEVEL;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  // Raising from APC_LEVEL to DISPATCH_LEVEL returns APC_LEVEL, the level in force just before it.
  EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
  std::atomic<KIRQL> other{HIGH_LEVEL};
  // A fresh thread reads PASSIVE_LEVEL while this thread sits at DISPATCH_LEVEL, which shows the
  // level belongs to the thread, not the process.
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other.load(), PASSIVE_LEVEL);
  // One lower goes straight from DISPATCH_LEVEL to PASSIVE_LEVEL; the APC_LEVEL step in between is
  // not replayed.
  KeLowerIrql(PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, RaisesToDispatchAndRestoresTheCallersLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // KeTestSpinLock returns FALSE while the lock is held and TRUE once it is free again.
  EXPECT_FALSE(KeTestSpinLock(&lock));
  EXPECT_TRUE(platform::km::SpinLockHeldByCurrentThread(&lock));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));

  // A queued spin lock keeps the saved level in its handle, so releasing the outer handle restores
  // PASSIVE_LEVEL; the inner pair, taken already at DISPATCH_LEVEL, neither raises nor lowers.
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KLOCK_QUEUE_HANDLE inner;
  KSPIN_LOCK second;
  KeInitializeSpinLock(&second);
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&second, &inner);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST(SpinLock, ExcludesOtherThreads) {
  struct Shared {
    KSPIN_LOCK lock = 0;
    long value = 0;  // plain on purpose: only the spin lock orders the writers
  } shared;
  KeInitializeSpinLock(&shared.lock);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&shared.lock, &old);
        shared.value = shared.value + 1;
        KeReleaseSpinLock(&shared.lock, old);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 rounds give 8000; two writers overlapping would lose an increment and
  // leave the total short.
  EXPECT_EQ(shared.value, kThreads * kRounds);
}

TEST(SpinLock, IsOnePointerSizedWord) {
  static_assert(sizeof(KSPIN_LOCK) == sizeof(void*));
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Initialisation leaves the word at zero, so the zero-initialised KSPIN_LOCK members elsewhere
  // start in the same state.
  EXPECT_EQ(lock, 0u);
}

TEST(Interlocked, ReturnValuesFollowWindows) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The return is the prior value whether or not the swap happened; 9 does not match the comparand
  // 8, so v stays 9.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
  // Or and And return the old value: 5 | 0x10 is 0x15, then 0x15 & 0x11 leaves 0x11.
  EXPECT_EQ(InterlockedOr(&v, 0x10), 5);
  EXPECT_EQ(InterlockedAnd(&v, 0x11), 0x15);
  EXPECT_EQ(v, 0x11);
  LONG64 w = -1;
  EXPECT_EQ(InterlockedIncrement64(&w), 0);
  // Adding 2 to the 40th to zero shows the 64-bit form keeps bits above the low 32.
  EXPECT_EQ(InterlockedExchangeAdd64(&w, 1LL << 40), 0);
  EXPECT_EQ(w, 1LL << 40);
  int target = 0;
  PVOID p = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &target, nullptr), nullptr);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &target);
}

TEST(ListEntry, InsertAndRemoveKeepOrder) {
  LIST_ENTRY head;
  LIST_ENTRY items[3];
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  InsertTailList(&head, &items[1]);
  InsertHeadList(&head, &items[0]);
  InsertTailList(&head, &items[2]);
  EXPECT_EQ(RemoveHeadList(&head), &items[0]);
  EXPECT_EQ(RemoveTailList(&head), &items[2]);
  // TRUE means the list is empty afterwards; items[1] was its last entry.
  EXPECT_TRUE(RemoveEntryList(&items[1]));  // the list is empty afterwards
  EXPECT_TRUE(IsListEmpty(&head));
}

struct Node {
  SLIST_ENTRY link;
  int value;
};

TEST(SList, LastInFirstOutWithDepthAndFlush) {
  // SLIST_HEADER is updated by a double-width compare-exchange on 64-bit targets, which needs
  // 16-byte alignment.
  alignas(16) SLIST_HEADER head;
  InitializeSListHead(&head);
  Node nodes[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  EXPECT_EQ(InterlockedPushEntrySList(&head, &nodes[0].link), nullptr);
  // Push returns the previous first entry, so the first push onto an empty list returns nullptr.
  EXPECT_EQ(InterlockedPushEntrySList(&head, &nodes[1].link), &nodes[0].link);
  InterlockedPushEntrySList(&head, &nodes[2].link);
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &nodes[2].link);
  // Flush detaches the whole chain at once, newest first: node 2 was popped, so node 1 heads it,
  // then node 0.
  PSLIST_ENTRY chain = InterlockedFlushSList(&head);
  EXPECT_EQ(chain, &nodes[1].link);
  EXPECT_EQ(chain->Next, &nodes[0].link);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST(SList, ConcurrentPushPopLosesNothing) {
  alignas(16) SLIST_HEADER head;
  InitializeSListHead(&head);
  constexpr int kNodes = 4000;
  std::vector<Node> nodes(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    nodes[i].value = i;
    InterlockedPushEntrySList(&head, &nodes[i].link);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each worker pushes back exactly the entry it popped, so the set of nodes never changes
      // while four threads race on the head.
      for (int i = 0; i < 5000; ++i) {
        PSLIST_ENTRY e = InterlockedPopEntrySList(&head);
        if (e != nullptr) InterlockedPushEntrySList(&head, e);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<bool> seen(kNodes, false);
  int count = 0;
  for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e != nullptr; e = e->Next) {
    int v = CONTAINING_RECORD(e, Node, link)->value;
    // seen catches an entry linked twice; the count below catches one dropped.
    EXPECT_FALSE(seen[v]);
    seen[v] = true;
    ++count;
  }
  EXPECT_EQ(count, kNodes);
}

TEST(ExInterlockedLists, GuardedByTheCallersLockWithoutRaisingIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head;
  LIST_ENTRY a, b;
  InitializeListHead(&head);
  // Insert returns the old first entry, nullptr on an empty list; remove likewise returns nullptr
  // once the list is empty.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &b, &lock), &a);
  // The level after the calls is still PASSIVE_LEVEL, and the lock checked below is free again.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

}  // namespace
