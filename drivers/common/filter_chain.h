// The records and chains both drivers' kernel-streaming filters are built from: pin and node records of
// 144 bytes whose private tails chain them into one capture and one render path, the operations on those
// chains, the connections they give, a pin's direction, and the filter's own copies of a pin's data ranges. Templates over
// each driver's entity class, which the records point at.
#pragma once

#include "drivers/common/driver_pool.h"
#include "drivers/common/terminal_types.h"
#include "drivers/common/uac.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/pcfilter.h"

// Node automation tables the filter's nodes carry; the WaveRT miniport provides them.
struct FilterAutomationTables {
  const PCAUTOMATION_TABLE* filter;
  const PCAUTOMATION_TABLE* mute;
  const PCAUTOMATION_TABLE* volume;
};

// The private tail of every pin and node record, at the same offset in both so a chain can hold either.
// Once the filter is built each path is a ring through its own records (no separate head), and a node
// placed on no path links to itself.
template <class Entity>
struct FilterChainLinkOf {
  Entity* entity;  // the terminal of a pin, the unit of a node; null for the converter nodes
  ULONG index;     // pin or node index
  ULONG isPin;
  LIST_ENTRY chain;  // unlinked: points at itself
};

inline constexpr ULONG kFilterRecordSize = 144;
inline constexpr ULONG kFilterLinkOffset = 112;

template <class Entity>
struct FilterPinRecordOf {
  PCPIN_DESCRIPTOR pin;
  FilterChainLinkOf<Entity> link;
};

template <class Entity>
struct FilterNodeRecordOf {
  PCNODE_DESCRIPTOR node;
  UCHAR reserved[kFilterLinkOffset - sizeof(PCNODE_DESCRIPTOR)];
  FilterChainLinkOf<Entity> link;
};

// Pool tag of the filter's own copies of its data ranges.
inline constexpr ULONG kPoolTagDataRanges = PoolTag("datr");

// Operations on the chains of links of type `Link`.
template <class Link>
struct FilterChain {
  static_assert(sizeof(Link) == 32);

  static Link* LinkOf(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, Link, chain); }

  static bool IsLinked(const Link& link) { return link.chain.Flink != &link.chain; }

  static void Unlink(Link& link) {
    if (!IsLinked(link)) return;
    RemoveEntryList(&link.chain);
    InitializeListHead(&link.chain);
  }

  static void InsertAfter(LIST_ENTRY* member, Link& link) {
    Unlink(link);
    LIST_ENTRY* next = member->Flink;
    link.chain.Flink = next;
    link.chain.Blink = member;
    next->Blink = &link.chain;
    member->Flink = &link.chain;
  }

  static void InsertBefore(LIST_ENTRY* member, Link& link) { InsertAfter(member->Blink, link); }

  static bool HasSourceId(LIST_ENTRY* entry, ULONG sourceId) {
    auto* entity = LinkOf(entry)->entity;
    return entity != nullptr && entity->GetId() == sourceId;
  }

  // The first member of `head`'s chain, up to but not including its last one, whose entity has `sourceId`.
  static LIST_ENTRY* FindInChain(LIST_ENTRY* head, ULONG sourceId) {
    for (LIST_ENTRY* e = head->Flink; e != head && e->Flink != head; e = e->Flink)
      if (HasSourceId(e, sourceId)) return e;
    return nullptr;
  }

  // The same search over the members linked from `start` on, which may be on either chain or on none.
  static LIST_ENTRY* FindFrom(Link& start, LIST_ENTRY* c, LIST_ENTRY* r, ULONG sourceId) {
    if (!IsLinked(start)) return nullptr;
    for (LIST_ENTRY* e = &start.chain; e != c && e != r; e = e->Flink) {
      LIST_ENTRY* next = e->Flink;
      if (next == c || next == r) break;  // the last member is never a place to insert after
      if (HasSourceId(e, sourceId)) return e;
    }
    return nullptr;
  }

  static ULONG ChainLength(const LIST_ENTRY* head) {
    ULONG n = 0;
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
    return n;
  }

  static PCCONNECTION_DESCRIPTOR Connect(Link* from, Link* to) {
    PCCONNECTION_DESCRIPTOR c;
    c.FromNode = from->isPin ? PCFILTER_NODE : from->index;
    c.FromNodePin = from->isPin ? from->index : 0;  // a node's output is its pin 0
    c.ToNode = to->isPin ? PCFILTER_NODE : to->index;
    c.ToNodePin = to->isPin ? to->index : 1;  // and its input pin 1
    return c;
  }
};

// Whether a pin's path carries data from the host. The chain is a ring through the pin and node records of
// one path; its USB streaming terminal tells: an input terminal is render. A path without one is render.
template <class Entity>
bool PinPathIsRender(const FilterPinRecordOf<Entity>& record) {
  const LIST_ENTRY* start = &record.link.chain;
  const LIST_ENTRY* entry = start;
  do {
    const auto* link = CONTAINING_RECORD(const_cast<LIST_ENTRY*>(entry), FilterChainLinkOf<Entity>, chain);
    auto* terminal = link->entity != nullptr ? AsTerminal(link->entity) : nullptr;
    if (terminal != nullptr && terminal->GetTerminalType() == uac::kTerminalUsbStreaming)
      return terminal->IsInput();
    entry = entry->Flink;
  } while (entry != start && entry != nullptr);
  return true;
}

// A feature-unit control group gets a node when any channel offers one of its controls.
template <class Unit>
bool GroupPresent(const Unit& unit, const FeatureNodeGroup& group) {
  for (UCHAR i = 0; i < group.controlCount; ++i)
    if (unit.HasControlOnAnyChannel(group.controls[i])) return true;
  return false;
}

// The filter keeps its own copies of a pin's ranges, so a filter that outlives the next rebuild of the
// ranges still points at valid memory. One block ('datr'): the pointer array, then the 88-byte copies; an
// attribute list following a range is the static one and is pointed at, not copied.
inline PKSDATARANGE* CopyDataRanges(const PKSDATARANGE* ranges, ULONG count) {
  const SIZE_T bytes = count * (sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO));
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDataRanges));
  if (block == nullptr) return nullptr;
  auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
  auto* copies = reinterpret_cast<KSDATARANGE_AUDIO*>(block + count * sizeof(PKSDATARANGE));
  bool attributesNext = false;
  for (ULONG i = 0; i < count; ++i) {
    if (attributesNext) {
      pointers[i] = ranges[i];  // the static attribute list
      attributesNext = false;
      continue;
    }
    copies[i] = *reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[i]);
    pointers[i] = &copies[i].DataRange;
    attributesNext = (copies[i].DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0;
  }
  return pointers;
}
