// Memory descriptor lists. The machine has one flat address space, so a "mapping" of locked pages gives
// back the buffer's own address; what is modelled is the state an MDL goes through (built or locked,
// mapped, unmapped, unlocked, freed) and the rules Windows enforces on it.
#include <cstring>

#include "platform/km/io_internal.h"
#include "platform/km/version.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace {
constexpr ULONG kMdlTag = platform::km::pool::MakeTag("Mdl ");
constexpr ULONG kMaxMdlBytes = 0xFFFFFFFFu - PAGE_SIZE;  // what one MDL can describe

struct Mappings {
  std::mutex lock;
  std::unordered_map<PMDL, ULONG> priority;  // kernel mappings made by MmMapLockedPagesSpecifyCache
};
Mappings& Maps() {
  static auto* m = new Mappings();
  return *m;
}

void FillPages(PMDL mdl) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  auto start = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  for (ULONG i = 0; i < pages; ++i) pfn[i] = start + i;
}

// An MDL IoFreeMdl already freed is named by the verifier instead of being read. `what` names the routine
// and the MDL ("IoFreeMdl of an MDL"): a literal, as the check runs on every transfer.
bool MdlUsable(PMDL mdl, const char* what) { return platform::km::pool::CheckNotFreed(mdl, sizeof(MDL), what); }

bool OsHasNoExecuteMappings() {
  auto v = platform::km::GetOsVersion();
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}
}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
  if (Length == 0 || Length > kMaxMdlBytes) return nullptr;
  if (!platform::km::pool::CheckNotFreed(VirtualAddress, Length, "IoAllocateMdl")) return nullptr;
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
  size_t size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
  if (size > 0x7FFF) return nullptr;  // MDL::Size is a CSHORT
  // Accounted to the caller: an MDL a driver never frees shows up in its pool at unload.
  auto* mdl = static_cast<PMDL>(
      platform::km::pool::AllocateFor(NonPagedPool, size, kMdlTag, __builtin_return_address(0)));
  if (!mdl) return nullptr;
  std::memset(static_cast<void*>(mdl), 0, size);
  mdl->Size = static_cast<CSHORT>(size);
  auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
  mdl->ByteCount = Length;
  if (Irp) {
    if (!SecondaryBuffer) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL* tail = &Irp->MdlAddress;
      while (*tail) tail = &(*tail)->Next;
      *tail = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL Mdl) {
  if (!MdlUsable(Mdl, "IoFreeMdl of an MDL")) return;
  if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
    Stop(StopCode::IrpMisuse,
         "IoFreeMdl of MDL " + Hex(Mdl) + " whose pages are still locked (MmUnlockPages first)");
    MmUnlockPages(Mdl);
  }
  if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    Stop(StopCode::IrpMisuse,
         "IoFreeMdl of MDL " + Hex(Mdl) + " that is still mapped (MmUnmapLockedPages first)");
    MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
  }
  ExFreePoolWithTag(Mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!MdlUsable(mdl, "MmBuildMdlForNonPagedPool of an MDL")) return;
  if (mdl->MdlFlags &
      (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) {
    Stop(StopCode::IrpMisuse,
         "MmBuildMdlForNonPagedPool on MDL " + Hex(mdl) + ", which is already built or locked");
    return;
  }
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  FillPages(mdl);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  PMDL mdl = MemoryDescriptorList;
  if (!MdlUsable(mdl, "MmProbeAndLockPages of an MDL")) return;
  if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
    Stop(StopCode::IrpMisuse, "MmProbeAndLockPages on MDL " + Hex(mdl) + ", whose pages are already locked");
    return;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  FillPages(mdl);
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!MdlUsable(mdl, "MmUnlockPages of an MDL")) return;
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    Stop(StopCode::IrpMisuse, "MmUnlockPages on MDL " + Hex(mdl) + ", whose pages are not locked");
    return;
  }
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
    MmUnmapLockedPages(mdl->MappedSystemVa, mdl);  // as Windows does
  mdl->MdlFlags &= static_cast<CSHORT>(~MDL_PAGES_LOCKED);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  PMDL mdl = MemoryDescriptorList;
  if (!MdlUsable(mdl, "MmMapLockedPagesSpecifyCache of an MDL")) return nullptr;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    Stop(StopCode::IrpMisuse,
         "MmMapLockedPagesSpecifyCache on MDL " + Hex(mdl) + ", whose pages are not locked");
    return nullptr;
  }
  // The no-execute flag exists from Windows 8 on; Windows 7 refuses a priority carrying it.
  if ((Priority & MdlMappingNoExecute) && !OsHasNoExecuteMappings()) return nullptr;
  PVOID va = MmGetMdlVirtualAddress(mdl);
  if (AccessMode == UserMode) return va;
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    Stop(StopCode::IrpMisuse, "MDL " + Hex(mdl) + " mapped to system space twice");
    return mdl->MappedSystemVa;
  }
  mdl->MappedSystemVa = va;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  auto& m = Maps();
  std::lock_guard<std::mutex> g(m.lock);
  m.priority[mdl] = Priority;
  return va;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!MdlUsable(mdl, "MmUnmapLockedPages of an MDL")) return;
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    // A user-mode mapping (or nothing): nothing kernel-side to undo.
    if (BaseAddress != MmGetMdlVirtualAddress(mdl))
      Stop(StopCode::IrpMisuse, "MmUnmapLockedPages of an address MDL " + Hex(mdl) + " never mapped");
    return;
  }
  if (BaseAddress != mdl->MappedSystemVa) {
    Stop(StopCode::IrpMisuse,
         "MmUnmapLockedPages of MDL " + Hex(mdl) + " with another address than its mapping");
    return;
  }
  mdl->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
  auto& m = Maps();
  std::lock_guard<std::mutex> g(m.lock);
  m.priority.erase(mdl);
}

namespace platform::km::io {
ULONG MappingPriority(PMDL Mdl) {
  auto& m = Maps();
  std::lock_guard<std::mutex> g(m.lock);
  auto it = m.priority.find(Mdl);
  return it == m.priority.end() ? 0 : it->second;
}
}  // namespace platform::km::io
