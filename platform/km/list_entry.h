// Doubly linked list helpers on LIST_ENTRY and the singly linked SINGLE_LIST_ENTRY forms. As on current
// Windows, removal checks that the neighbours point back at the entry (a corrupted or twice-removed entry
// is a verifier stop and the list is left as it is).
#pragma once

#include "platform/km/nt_types.h"

namespace platform::km {
// Reports a LIST_ENTRY whose neighbours do not point back; returns false.
bool ReportListCorruption(const LIST_ENTRY* entry, const char* what);
}  // namespace platform::km

inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }

inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }

inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY next = Entry->Flink;
  PLIST_ENTRY prev = Entry->Blink;
  if (next == nullptr || prev == nullptr || next->Blink != Entry || prev->Flink != Entry) {
    platform::km::ReportListCorruption(Entry, "RemoveEntryList");
    return FALSE;
  }
  prev->Flink = next;
  next->Blink = prev;
  return static_cast<BOOLEAN>(prev == next);
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Flink;
  PLIST_ENTRY next = entry->Flink;
  if (entry->Blink != ListHead || next->Blink != entry) {
    platform::km::ReportListCorruption(ListHead, "RemoveHeadList");
    return ListHead;
  }
  ListHead->Flink = next;
  next->Blink = ListHead;
  return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Blink;
  PLIST_ENTRY prev = entry->Blink;
  if (entry->Flink != ListHead || prev->Flink != entry) {
    platform::km::ReportListCorruption(ListHead, "RemoveTailList");
    return ListHead;
  }
  ListHead->Blink = prev;
  prev->Flink = ListHead;
  return entry;
}

inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY prev = ListHead->Blink;
  if (prev->Flink != ListHead) {
    platform::km::ReportListCorruption(ListHead, "InsertTailList");
    return;
  }
  Entry->Flink = ListHead;
  Entry->Blink = prev;
  prev->Flink = Entry;
  ListHead->Blink = Entry;
}

inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY next = ListHead->Flink;
  if (next->Blink != ListHead) {
    platform::km::ReportListCorruption(ListHead, "InsertHeadList");
    return;
  }
  Entry->Flink = next;
  Entry->Blink = ListHead;
  next->Blink = Entry;
  ListHead->Flink = Entry;
}

// Splices the list that ListToAppend heads (as an entry of a circular list without its own head) to
// the tail of ListHead.
inline void AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
  PLIST_ENTRY listEnd = ListHead->Blink;
  ListHead->Blink->Flink = ListToAppend;
  ListHead->Blink = ListToAppend->Blink;
  ListToAppend->Blink->Flink = ListHead;
  ListToAppend->Blink = listEnd;
}

inline void PushEntryList(SINGLE_LIST_ENTRY* ListHead, SINGLE_LIST_ENTRY* Entry) {
  Entry->Next = ListHead->Next;
  ListHead->Next = Entry;
}

inline SINGLE_LIST_ENTRY* PopEntryList(SINGLE_LIST_ENTRY* ListHead) {
  SINGLE_LIST_ENTRY* first = ListHead->Next;
  if (first != nullptr) ListHead->Next = first->Next;
  return first;
}
