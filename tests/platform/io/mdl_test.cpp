/*
 * Tests the MDL emulation. It covers how an MDL describes a buffer's start, byte offset and pages,
 * and when mapping to a system address succeeds under an emulated OS version and priority flags.
 * It also checks that mapping pages that are not locked raises a verifier stop, that a secondary
 * MDL chains onto an IRP's first MDL, and that each MDL is a tagged pool block. Every test
 * allocates and frees its own MDLs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"

namespace {

TEST(Mdl, DescribesTheBufferPageByPage) {
  // Example {1, PAGE_SIZE, 2}: starting one byte into a page, PAGE_SIZE bytes end one byte into
  // the next page, so they span 2 pages.
  struct Case {
    size_t offset;  // into a page-aligned block
    ULONG length;
    ULONG pages;
  } cases[] = {
      {0, 1, 1}, {0, PAGE_SIZE, 1}, {1, PAGE_SIZE, 2}, {PAGE_SIZE - 1, 2, 2}, {100, 3 * PAGE_SIZE, 4}};
  // Rounding up to a page boundary loses less than one page, so at least five remain, enough for
  // the largest case: 100 bytes plus 3 pages.
  std::vector<char> block(6 * PAGE_SIZE);
  // Adds PAGE_SIZE - 1 and clears the low bits, rounding block.data() up to the next page
  // boundary.
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<ULONG_PTR>(block.data()) + PAGE_SIZE - 1) &
                                          ~ULONG_PTR(PAGE_SIZE - 1));
  for (const auto& c : cases) {
    char* va = aligned + c.offset;
    PMDL mdl = IoAllocateMdl(va, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), va);
    EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), c.offset % PAGE_SIZE);
    EXPECT_EQ(ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, c.length), c.pages);
    MmBuildMdlForNonPagedPool(mdl);
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    // In this emulation the PFNs are consecutive page numbers, counted from the page of StartVa.
    for (ULONG i = 0; i < c.pages; ++i)
      EXPECT_EQ(pfn[i], (reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i);
    IoFreeMdl(mdl);
  }
  // A zero-length buffer gets no MDL.
  EXPECT_EQ(IoAllocateMdl(aligned, 0, FALSE, FALSE, nullptr), nullptr);
}

TEST(Mdl, MappingWithNoExecuteNeedsWindows8) {
  struct Case {
    ULONG major, minor;
    ULONG priority;
    bool mapped;
  } cases[] = {
      {6, 1, NormalPagePriority, true},
      {6, 1, NormalPagePriority | MdlMappingNoExecute, false},
      {6, 2, NormalPagePriority | MdlMappingNoExecute, true},
      {10, 0, NormalPagePriority | MdlMappingNoExecute, true},
  };
  static char buffer[256];
  for (const auto& c : cases) {
    // Sets the emulated version for this loop pass only. Version 6.1 refuses MdlMappingNoExecute,
    // while 6.2 and 10.0 accept it.
    platform::km::ScopedOsVersion os(c.major, c.minor);
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    PVOID va = MmGetSystemAddressForMdlSafe(mdl, c.priority);
    EXPECT_EQ(va != nullptr, c.mapped) << c.major << "." << c.minor << " priority " << std::hex << c.priority;
    if (va) {
      // The mapping returned is the buffer's own address.
      EXPECT_EQ(va, static_cast<PVOID>(buffer));
      EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
      EXPECT_EQ(platform::km::io::MappingPriority(mdl), c.priority);
      // A second ask returns the same mapping instead of mapping again.
      EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, c.priority), va);
    }
    MmUnlockPages(mdl);  // unmaps too
    EXPECT_FALSE(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED));
    // Unlocking also clears the recorded priority.
    EXPECT_EQ(platform::km::io::MappingPriority(mdl), 0u);
    IoFreeMdl(mdl);
  }
}

TEST(Mdl, MappingUnlockedPagesIsRefused) {
  static char buffer[64];
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  // Counts the verifier stops raised while it is in scope.
  platform::verifier::ScopedCapture capture;
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
            nullptr);
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::IrpMisuse), 1u);
  IoFreeMdl(mdl);
}

TEST(Mdl, AnMdlMadeForAnIrpChainsOnIt) {
  static char a[32], b[32];
  PIRP irp = IoAllocateIrp(1, FALSE);
  PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, irp);
  // TRUE marks the MDL as secondary, so it goes onto first->Next rather than into irp->MdlAddress.
  PMDL second = IoAllocateMdl(b, sizeof b, TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  IoFreeMdl(second);
  IoFreeMdl(first);
  // Cleared after both MDLs are freed, so the IRP no longer points at them when it is freed.
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
}

TEST(Mdl, AnMdlIsPoolOfItsAllocator) {
  static char buffer[32];
  // Counted before allocating, so blocks already outstanding for the same address do not change
  // the result.
  auto before = platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&buffer)).size();
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  auto blocks = platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&buffer));
  ASSERT_EQ(blocks.size(), before + 1);
  bool found = false;
  for (const auto& b : blocks)
    found = found || (b.address == mdl && platform::km::pool::TagText(b.tag) == "Mdl ");
  EXPECT_TRUE(found);
  IoFreeMdl(mdl);
}

}  // namespace
