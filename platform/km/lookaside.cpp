// Lookaside lists. All three kinds share GENERAL_LOOKASIDE; allocations from an empty list go to the
// allocate routine or to the pool on behalf of the caller, so entries are the caller's module's blocks.
#include "platform/km/lookaside.h"

#include <cstdio>
#include <string>

#include "platform/km/irql.h"
#include "platform/km/verifier.h"

namespace {

// Initialize stores this value last and Delete zeroes it; CheckList compares against it to tell a
// live list from one never initialised or already deleted.
constexpr ULONG kLookasideMagic = 0x4C4B4153;  // "SAKL"

// Relaxed atomic increment: the counters only tally calls, so concurrent callers need each
// increment kept but no ordering between them.
void Count(ULONG* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// Returns false after raising a LookasideMisuse stop, so every caller returns at once without
// touching the SLIST of a dead or never-built list; `what` names the calling routine in the
// message.
bool CheckList(GENERAL_LOOKASIDE* l, const char* what) {
  if (l->Magic == kLookasideMagic) return true;
  char text[128];
  std::snprintf(text, sizeof text, "%s on lookaside list %p, which is not initialised or was deleted", what,
                static_cast<void*>(l));
  platform::verifier::Stop(platform::verifier::StopCode::LookasideMisuse, text);
  return false;
}

void Initialize(GENERAL_LOOKASIDE* l, POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth) {
  InitializeSListHead(&l->ListHead);
  // A depth of 0 takes kDefaultLookasideDepth, so such a list keeps at most 4 entries;
  // MaximumDepth just mirrors Depth.
  l->Depth = depth != 0 ? depth : kDefaultLookasideDepth;
  l->MaximumDepth = l->Depth;
  l->TotalAllocates = l->AllocateMisses = l->TotalFrees = l->FreeMisses = 0;
  l->Type = type;
  l->Tag = tag;
  // An entry holds its SLIST link while it sits in the list.
  l->Size = static_cast<ULONG>(size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size);
  l->AllocateEx = nullptr;
  l->FreeEx = nullptr;
  l->Allocate = nullptr;
  l->Free = nullptr;
  l->ListEntry.Flink = l->ListEntry.Blink = &l->ListEntry;
  l->LastTotalAllocates = 0;
  l->Magic = kLookasideMagic;
}

// Pops a kept entry first; only on an empty list does it count a miss and fall through to
// AllocateEx, then Allocate, then the pool charged to `caller`, so a list given its own allocate
// routine does not reach the pool here.
PVOID AllocateEntry(GENERAL_LOOKASIDE* l, const void* caller, const char* what) {
  if (!CheckList(l, what)) return nullptr;
  Count(&l->TotalAllocates);
  PVOID entry = InterlockedPopEntrySList(&l->ListHead);
  if (entry != nullptr) return entry;
  Count(&l->AllocateMisses);
  // The general body is the first member L of LOOKASIDE_LIST_EX, so the same address serves as the
  // Ex list handed to the routine.
  if (l->AllocateEx != nullptr)
    return l->AllocateEx(l->Type, l->Size, l->Tag, reinterpret_cast<PLOOKASIDE_LIST_EX>(l));
  if (l->Allocate != nullptr) return l->Allocate(l->Type, l->Size, l->Tag);
  return platform::km::pool::AllocateFor(l->Type, l->Size, l->Tag, caller);
}

// Gives an entry back with the same precedence as allocation: FreeEx, then Free, then ExFreePool.
void ReleaseEntry(GENERAL_LOOKASIDE* l, PVOID entry) {
  if (l->FreeEx != nullptr) {
    l->FreeEx(entry, reinterpret_cast<PLOOKASIDE_LIST_EX>(l));
  } else if (l->Free != nullptr) {
    l->Free(entry);
  } else {
    ExFreePool(entry);
  }
}

void FreeEntry(GENERAL_LOOKASIDE* l, PVOID entry, const char* what) {
  if (!CheckList(l, what)) return;
  Count(&l->TotalFrees);
  // The depth rule: keep the entry only while the list holds fewer than its depth.
  if (QueryDepthSList(&l->ListHead) >= l->Depth) {
    Count(&l->FreeMisses);
    ReleaseEntry(l, entry);
    return;
  }
  InterlockedPushEntrySList(&l->ListHead, static_cast<PSLIST_ENTRY>(entry));
}

// Pops until the list is empty and releases each entry; it does no magic check, so its callers run
// CheckList first.
void Flush(GENERAL_LOOKASIDE* l) {
  for (PSLIST_ENTRY e = InterlockedPopEntrySList(&l->ListHead); e != nullptr;
       e = InterlockedPopEntrySList(&l->ListHead)) {
    ReleaseEntry(l, e);
  }
}

void Delete(GENERAL_LOOKASIDE* l, const char* what) {
  if (!CheckList(l, what)) return;
  Flush(l);
  // Zeroing Magic after the flush makes any later allocate, free, flush or delete on this list
  // stop in the verifier.
  l->Magic = 0;
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
  Initialize(&Lookaside->L, (Flags & POOL_NX_ALLOCATION) != 0 ? NonPagedPoolNx : NonPagedPool, Size, Tag,
             Depth);
  Lookaside->L.Allocate = Allocate;
  Lookaside->L.Free = Free;
  Lookaside->Lock__ObsoleteButDoNotDelete = 0;
}

// noinline keeps this routine in its own frame, so __builtin_return_address(0) is the driver's
// call site and a block made on a miss is charged to that module.
__attribute__((noinline)) PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  // When CheckIrqlAtMost refuses the current IRQL, the caller gets null, as from a failed
  // allocation.
  if (!platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList")) return nullptr;
  return AllocateEntry(&Lookaside->L, __builtin_return_address(0), "ExAllocateFromNPagedLookasideList");
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  FreeEntry(&Lookaside->L, Entry, "ExFreeToNPagedLookasideList");
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  Delete(&Lookaside->L, "ExDeleteNPagedLookasideList");
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG, SIZE_T Size, ULONG Tag, USHORT Depth) {
  Initialize(&Lookaside->L, PagedPool, Size, Tag, Depth);
  Lookaside->L.Allocate = Allocate;
  Lookaside->L.Free = Free;
}

__attribute__((noinline)) PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  if (!platform::km::CheckIrqlAtMost(APC_LEVEL, "ExAllocateFromPagedLookasideList")) return nullptr;
  return AllocateEntry(&Lookaside->L, __builtin_return_address(0), "ExAllocateFromPagedLookasideList");
}

void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  if (!platform::km::CheckIrqlAtMost(APC_LEVEL, "ExFreeToPagedLookasideList")) return;
  FreeEntry(&Lookaside->L, Entry, "ExFreeToPagedLookasideList");
}

void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  Delete(&Lookaside->L, "ExDeletePagedLookasideList");
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG, SIZE_T Size,
                                     ULONG Tag, USHORT Depth) {
  // A zero Size fails before Initialize, so this call leaves the list untouched and sets no Magic.
  if (Size == 0) return STATUS_INVALID_PARAMETER;
  Initialize(&Lookaside->L, PoolType, Size, Tag, Depth);
  Lookaside->L.AllocateEx = Allocate;
  Lookaside->L.FreeEx = Free;
  return STATUS_SUCCESS;
}

__attribute__((noinline)) PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  // The IRQL ceiling follows bit 0 of the pool type: set gives APC_LEVEL, as for the paged list,
  // clear gives DISPATCH_LEVEL.
  KIRQL maximum = (static_cast<int>(Lookaside->L.Type) & 1) != 0 ? APC_LEVEL : DISPATCH_LEVEL;
  if (!platform::km::CheckIrqlAtMost(maximum, "ExAllocateFromLookasideListEx")) return nullptr;
  return AllocateEntry(&Lookaside->L, __builtin_return_address(0), "ExAllocateFromLookasideListEx");
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
  FreeEntry(&Lookaside->L, Entry, "ExFreeToLookasideListEx");
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  Delete(&Lookaside->L, "ExDeleteLookasideListEx");
}

void ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  // Unlike delete, a flush leaves Magic set, so the list stays usable after its kept entries are
  // released.
  if (CheckList(&Lookaside->L, "ExFlushLookasideListEx")) Flush(&Lookaside->L);
}
