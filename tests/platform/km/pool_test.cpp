/*
 * Exercises the simulated kernel pool: tag packing, accounting of live blocks to the module whose
 * code allocated them, detection of ranges that touch freed blocks, leak stops, failure injection,
 * and the nonpaged and Ex lookaside lists built on the pool. Blocks allocated by this program are
 * found through an address inside it (Anchor), while blocks from the separately loaded driver
 * library are found through its dlopen handle or file path. Verifier stops are collected in a
 * ScopedCapture and counted per case, and failure rules are armed after a ScopedFailures object is
 * created.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "tests/platform/km/km_test_support.h"

namespace {

namespace pool = platform::km::pool;
// Two distinct tags, so failure rules and accounting can tell one caller's blocks from another's.
constexpr ULONG kTag = pool::MakeTag("Test");
constexpr ULONG kOther = pool::MakeTag("Othr");

// Passing its address to OutstandingAt selects the module that contains this code.
void Anchor() {}  // an address inside this test program

TEST(Pool, TagReadsAsItsBytesInMemory) {
  // The first character lands in the lowest byte: 0x55 is 'U' and the top byte 0x41 is 'A', so on
  // a little-endian machine the four bytes in memory read USBA. TagText turns a tag back into the
  // same four characters.
  EXPECT_EQ(pool::MakeTag("USBA"), 0x41425355u);
  EXPECT_EQ(pool::TagText(pool::MakeTag("PcCr")), "PcCr");
}

TEST(Pool, BlocksAreAccountedToTheCallingModuleWithTagAndSize) {
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag);
  void* b = ExAllocatePoolWithTag(PagedPool, 7, kOther);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Blocks are filtered by the module that contains Anchor, which is this test program, so both
  // blocks just allocated must appear with the tag, size and pool type they were requested with.
  auto mine = pool::OutstandingAt(reinterpret_cast<const void*>(&Anchor));
  // Searches mine by block address; mine is captured by reference, so after it is reassigned the
  // lambda searches the new snapshot.
  auto find = [&](void* p) {
    return std::find_if(mine.begin(), mine.end(), [p](const pool::Block& x) { return x.address == p; });
  };
  ASSERT_NE(find(a), mine.end());
  ASSERT_NE(find(b), mine.end());
  EXPECT_EQ(find(a)->tag, kTag);
  EXPECT_EQ(find(a)->size, 40u);
  EXPECT_EQ(find(a)->type, NonPagedPoolNx);
  EXPECT_EQ(find(b)->type, PagedPool);
  // Either free call drops the block from accounting; ExFreePool takes no tag.
  ExFreePoolWithTag(a, kTag);
  ExFreePool(b);
  // A fresh snapshot taken after freeing must contain neither address.
  mine = pool::OutstandingAt(reinterpret_cast<const void*>(&Anchor));
  EXPECT_EQ(find(a), mine.end());
  EXPECT_EQ(find(b), mine.end());
}

TEST(Pool, FreshMemoryIsNotZeroed) {
  auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
  ASSERT_NE(p, nullptr);
  // Only asks that not every byte is zero, so any nonzero fill passes; code that reads pool memory
  // before writing it does not see zeros.
  bool allZero = std::all_of(p, p + 32, [](UCHAR c) { return c == 0; });
  EXPECT_FALSE(allZero);
  ExFreePoolWithTag(p, kTag);
}

// A range is refused when a byte of it lies in a freed block still held back, wherever in the range that
// byte lies and however many pages the range or the block spans; the block's own header and guard are no
// part of it.
TEST(Pool, CheckNotFreedFindsAFreedBlockAnywhereInTheRange) {
  constexpr std::ptrdiff_t kPage = 4096;
  // Three pages plus 100 bytes, so the block reaches into a fourth page and its last byte is not
  // page aligned.
  constexpr std::size_t kBytes = 3 * kPage + 100;
  auto* block = static_cast<const unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, kTag));
  ASSERT_NE(block, nullptr);
  // Freed at once; every case below relies on the freed block being held back rather than handed
  // out again.
  ExFreePoolWithTag(const_cast<unsigned char*>(block), kTag);
  // Offset one past the block's last byte: end - 8 with 8 bytes covers its final 8 bytes.
  const auto end = static_cast<std::ptrdiff_t>(kBytes);
  struct Case {
    const char* name;
    std::ptrdiff_t from;  // from the block's start
    std::size_t bytes;
    bool freed;
  };
  // Offsets are from the block's start: -2 * kPage with 2 * kPage + 1 bytes ends exactly on byte 0
  // and so hits the block, while -8 with 8 bytes ends just before it, in the header, and misses. A
  // zero-byte range is judged by its start alone: at 0 it is inside, at -1 it is not.
  const Case cases[] = {
      {"inside its first page", 8, 8, true},
      {"inside its last page", end - 8, 8, true},
      {"no bytes at its start", 0, 0, true},
      {"from pages before up to its first byte", -2 * kPage, 2 * kPage + 1, true},
      {"from its last byte on for pages", end - 1, 2 * kPage, true},
      {"over all of it and beyond", -kPage, kBytes + 2 * kPage, true},
      {"its header, up to its first byte", -8, 8, false},
      {"its guard, from its end", end, 8, false},
      {"no bytes just before it", -1, 0, false},
  };
  for (const Case& c : cases) {
    // A new capture per case, so the stop count belongs to that case alone.
    platform::verifier::ScopedCapture capture;
    // CheckNotFreed returns false for a range touching the freed block and true otherwise, and
    // each refusal raises exactly one UseAfterFree stop.
    EXPECT_EQ(pool::CheckNotFreed(block + c.from, c.bytes, "the test"), !c.freed) << c.name;
    EXPECT_EQ(capture.Count(platform::verifier::StopCode::UseAfterFree), c.freed ? 1u : 0u) << c.name;
  }
}

// Loads the driver library on its own with RTLD_LOCAL and resolves its exported C functions, so
// allocations and registrations made through these pointers run from code inside that library
// rather than this program.
class DriverModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than mid-test;
    // dlerror reports why a load failed.
    handle_ = dlopen(ORVANE_TEST_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    allocate_ = reinterpret_cast<void* (*)(SIZE_T, ULONG)>(dlsym(handle_, "TestModuleAllocate"));
    free_ = reinterpret_cast<void (*)(void*)>(dlsym(handle_, "TestModuleFree"));
    lookaside_ =
        reinterpret_cast<void* (*)(PNPAGED_LOOKASIDE_LIST)>(dlsym(handle_, "TestModuleLookasideAllocate"));
    register_ = reinterpret_cast<NTSTATUS (*)(PREGHANDLE)>(dlsym(handle_, "TestModuleRegister"));
    // All four functions must resolve; a failed ASSERT ends SetUp and the test body does not run.
    ASSERT_TRUE(allocate_ && free_ && lookaside_ && register_);
  }
  void TearDown() override {
    // Modules stay loaded: blocks and registrations may still name them while the test reports.
  }
  // The dlopen handle also serves as the module key for Outstanding, VerifyNoLeaks and
  // RegistrationsOf.
  void* handle_ = nullptr;
  void* (*allocate_)(SIZE_T, ULONG) = nullptr;
  void (*free_)(void*) = nullptr;
  void* (*lookaside_)(PNPAGED_LOOKASIDE_LIST) = nullptr;
  NTSTATUS (*register_)(PREGHANDLE) = nullptr;
};

TEST_F(DriverModule, OutstandingNamesTheDriversBlocksOnlyAndLeakCheckStopsWithTagAndSize) {
  // Allocated by this program, to show that the driver's view leaves it out.
  void* mine = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
  void* theirs = allocate_(528, pool::MakeTag("USBA"));
  ASSERT_NE(theirs, nullptr);
  // Only the 528-byte block allocated through the driver counts; mine belongs to this program.
  auto blocks = pool::Outstanding(handle_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, theirs);
  EXPECT_EQ(blocks[0].size, 528u);
  // The module can also be named by its file path, giving the same single block.
  EXPECT_EQ(pool::Outstanding(std::string(ORVANE_TEST_DRIVER_MODULE)).size(), 1u);
  {
    platform::verifier::ScopedCapture capture;
    // Returns the number of leaked blocks and raises one PoolLeak stop per block, whose text
    // quotes the tag in single quotes and gives the size in bytes.
    EXPECT_EQ(pool::VerifyNoLeaks(handle_, "test driver"), 1u);
    auto stops = capture.Stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].code, platform::verifier::StopCode::PoolLeak);
    EXPECT_NE(stops[0].text.find("'USBA'"), std::string::npos) << stops[0].text;
    EXPECT_NE(stops[0].text.find("528 bytes"), std::string::npos) << stops[0].text;
  }
  // The driver frees its own block (its free routine passes tag 0); afterwards the check finds
  // nothing and raises no stop.
  free_(theirs);
  ExFreePoolWithTag(mine, kTag);
  platform::verifier::ScopedCapture capture;
  EXPECT_EQ(pool::VerifyNoLeaks(handle_, "test driver"), 0u);
  EXPECT_TRUE(capture.Empty());
}

TEST_F(DriverModule, LookasideEntriesBelongToTheModuleThatAllocatedThem) {
  NPAGED_LOOKASIDE_LIST list;
  // The list is initialised by this program with depth 0, yet an entry taken through the driver's
  // code is the driver's.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
  void* entry = lookaside_(&list);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(pool::Outstanding(handle_).size(), 1u);
  ExFreeToNPagedLookasideList(&list, entry);
  EXPECT_EQ(pool::Outstanding(handle_).size(), 1u);  // kept in the list, still the driver's
  // Deleting the list frees the entry it kept, which ends the driver's last block.
  ExDeleteNPagedLookasideList(&list);
  EXPECT_TRUE(pool::Outstanding(handle_).empty());
}

TEST_F(DriverModule, TraceRegistrationsAreAccountedToTheModule) {
  REGHANDLE handle = 0;
  // Registers through the driver library, so the registration is accounted to that module.
  ASSERT_EQ(register_(&handle), STATUS_SUCCESS);
  EXPECT_EQ(platform::trace::RegistrationsOf(handle_).size(), 1u);
  {
    platform::verifier::ScopedCapture capture;
    // The open registration counts as one leak with one TraceRegistrationLeak stop; it stays
    // registered, so the unregister below succeeds.
    EXPECT_EQ(platform::trace::VerifyNoRegistrations(handle_, "test driver"), 1u);
    EXPECT_EQ(capture.Count(platform::verifier::StopCode::TraceRegistrationLeak), 1u);
  }
  EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
  // A second unregister of the same handle is refused, and the module then has no registrations.
  EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(platform::trace::RegistrationsOf(handle_).empty());
}

// One allocation a case makes, in order, and whether it must come back null.
struct Allocation {
  ULONG tag;
  SIZE_T size;
  bool fails;
};

// arm installs the case's failure rules; injected is the count FailuresInjected must report
// afterwards, equal to the allocations marked fails.
struct InjectionCase {
  const char* name;
  std::function<void()> arm;
  std::vector<Allocation> allocations;
  ULONG injected;
};
// Prints only the case name in gtest messages.
void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.name; }

class FailureInjection : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(FailureInjection, FailsExactlyTheMatchingAllocations) {
  const InjectionCase& c = GetParam();
  pool::ScopedFailures scope;
  c.arm();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < c.allocations.size(); ++i) {
    const Allocation& a = c.allocations[i];
    // Every allocation uses NonPagedPoolNx, so rules here can match only by tag, size or position.
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, a.size, a.tag);
    EXPECT_EQ(p == nullptr, a.fails) << "allocation " << i;
    if (p != nullptr) blocks.push_back(p);
  }
  EXPECT_EQ(pool::FailuresInjected(), c.injected);
  // Only the allocations that succeeded are freed.
  for (void* p : blocks) ExFreePool(p);
}

// by_tag_once with count 1 fails only the first kOther allocation; by_size_range bounds are
// inclusive, so 100 and 200 fail while 99 and 201 pass; nth_from_now with 3 fails the third
// allocation after arming, whatever its tag, and only that one.
INSTANTIATE_TEST_SUITE_P(
    Rules, FailureInjection,
    ::testing::Values(
        InjectionCase{"by_tag_always",
                      [] { pool::FailByTag(kOther); },
                      {{kTag, 8, false}, {kOther, 8, true}, {kOther, 9, true}, {kTag, 9, false}},
                      2},
        InjectionCase{
            "by_tag_once", [] { pool::FailByTag(kOther, 1); }, {{kOther, 8, true}, {kOther, 8, false}}, 1},
        InjectionCase{"by_size_range",
                      [] { pool::FailBySize(100, 200); },
                      {{kTag, 99, false}, {kTag, 100, true}, {kTag, 200, true}, {kTag, 201, false}},
                      2},
        InjectionCase{"nth_from_now",
                      [] { pool::FailNth(3); },
                      {{kTag, 1, false}, {kOther, 1, false}, {kTag, 1, true}, {kTag, 1, false}},
                      1},
        InjectionCase{"nothing_armed", [] {}, {{kTag, 1, false}, {kOther, 4096, false}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lookaside, DepthRuleKeepsAtMostDepthEntriesAndFreesTheRestToPool) {
  NPAGED_LOOKASIDE_LIST list;
  // Depth 2 keeps at most two freed entries; further frees go back to the pool and count as free
  // misses.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 48, kTag, 2);
  void* entries[4];
  // The list starts empty, so each of the four allocations misses and comes from the pool.
  for (auto& e : entries) e = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(list.L.AllocateMisses, 4u);
  // Pool frees before returning entries, so the difference counts only frees that went past the
  // list.
  auto frees = pool::GetStatistics().frees;
  // entries[0] and entries[1] fill the list to its depth; entries[2] and entries[3] are freed to
  // the pool.
  for (auto& e : entries) ExFreeToNPagedLookasideList(&list, e);
  EXPECT_EQ(QueryDepthSList(&list.L.ListHead), 2);
  EXPECT_EQ(list.L.FreeMisses, 2u);
  EXPECT_EQ(pool::GetStatistics().frees - frees, 2u);
  // The first two freed were kept; they come back first (last kept first), then the pool is asked again.
  void* again[3];
  for (auto& e : again) e = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(again[0], entries[1]);
  EXPECT_EQ(again[1], entries[0]);
  // Four earlier misses plus the third allocation here, which found the list empty, give 5.
  EXPECT_EQ(list.L.AllocateMisses, 5u);
  // Two of these refill the list and one goes to the pool; delete then frees the kept ones.
  for (auto& e : again) ExFreeToNPagedLookasideList(&list, e);
  ExDeleteNPagedLookasideList(&list);
}

TEST(Lookaside, EmptyListAllocationsFailWithThePoolButKeptEntriesStillServe) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 4);
  // One entry taken from the pool and returned, so the list holds exactly it.
  void* kept = ExAllocateFromNPagedLookasideList(&list);
  ExFreeToNPagedLookasideList(&list, kept);
  pool::ScopedFailures scope;
  // Every kTag pool allocation fails from now on, and the list allocates with kTag.
  pool::FailByTag(kTag);
  // The kept entry is handed out without a pool allocation, so the rule cannot touch it; the list
  // is then empty and the next request goes to the pool and fails.
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), kept);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  // Returned so that delete frees it and nothing stays outstanding.
  ExFreeToNPagedLookasideList(&list, kept);
  ExDeleteNPagedLookasideList(&list);
}

// Caller routines that count their calls and forward to the pool, so the test can see when the
// list uses them.
struct Routines {
  static inline int allocations = 0;
  static inline int frees = 0;
  static PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    ++allocations;
    return ExAllocatePoolWithTag(type, size, tag);
  }
  static void Free(PVOID p) {
    ++frees;
    ExFreePool(p);
  }
};

TEST(Lookaside, CallersRoutinesAreUsedAndDeleteFreesKeptEntries) {
  // The counters are static and shared across runs, so they are reset first.
  Routines::allocations = Routines::frees = 0;
  NPAGED_LOOKASIDE_LIST list;
  // Depth 8 leaves room for both entries, so neither free reaches Routines::Free.
  ExInitializeNPagedLookasideList(&list, Routines::Allocate, Routines::Free, 0, 24, kTag, 8);
  void* a = ExAllocateFromNPagedLookasideList(&list);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  EXPECT_EQ(Routines::allocations, 2);
  EXPECT_EQ(Routines::frees, 0);
  // Delete hands each kept entry to the caller's free routine, making 2.
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(Routines::frees, 2);
}

TEST(Lookaside, ExListWithDefaultRoutines) {
  LOOKASIDE_LIST_EX list;
  // Null routines select the pool; entries are 100 bytes and depth 1 keeps one freed entry, so the
  // second free goes to the pool.
  ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 100, kTag, 1),
            STATUS_SUCCESS);
  void* a = ExAllocateFromLookasideListEx(&list);
  void* b = ExAllocateFromLookasideListEx(&list);
  ExFreeToLookasideListEx(&list, a);
  ExFreeToLookasideListEx(&list, b);
  EXPECT_EQ(QueryDepthSList(&list.L.ListHead), 1);
  ExDeleteLookasideListEx(&list);
}

}  // namespace
