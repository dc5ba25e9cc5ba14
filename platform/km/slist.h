// Interlocked singly linked lists (SLIST) and the spin-lock-guarded ExInterlocked* list routines. An
// SLIST header is 16 bytes as on 64-bit Windows; its operations are atomic against each other at any IRQL.
#pragma once

#include "platform/km/list_entry.h"
#include "platform/km/nt_types.h"
#include "platform/km/spin_lock.h"

struct SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

// First word: the first entry. Second word: depth (low 16 bits), a change sequence and a guard bit that
// serialises the operations.
struct alignas(16) SLIST_HEADER {
  ULONGLONG Alignment;
  ULONGLONG Region;
};
using PSLIST_HEADER = SLIST_HEADER*;
static_assert(sizeof(SLIST_HEADER) == 16);

void InitializeSListHead(PSLIST_HEADER SListHead);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);  // returns old first
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);  // takes the whole chain
USHORT QueryDepthSList(PSLIST_HEADER SListHead);
PSLIST_ENTRY FirstEntrySList(PSLIST_HEADER SListHead);  // peek; the entry may go at any moment

// The Ex forms: the lock argument of the SLIST ones is ignored, as on 64-bit Windows.
PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK Lock);
USHORT ExQueryDepthSList(PSLIST_HEADER SListHead);

// Lists guarded by a caller's spin lock, taken without changing IRQL (callable at any IRQL).
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);  // null when empty
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);
