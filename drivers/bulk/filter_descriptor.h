// The kernel-streaming filter CUSBAudioCL::BuildFilter makes of the entity graph: pin and node records
// of 144 bytes whose private tails chain them into one capture and one render path, the node types of
// feature-unit control groups, and the node types and diagnostic names of USB terminal types.
#pragma once

#include "drivers/bulk/driver.h"
#include "drivers/bulk/entities.h"
#include "drivers/common/terminal_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/pcfilter.h"

// The private tail of every pin and node record, at the same offset in both so a chain can hold either.
// Once the filter is built each path is a ring through its own records (no separate head), and a node
// placed on no path links to itself.
struct FilterChainLink {
  CUSBAudioEntity* entity;  // the terminal of a pin, the unit of a node; null for the converter nodes
  ULONG index;              // pin or node index
  ULONG isPin;
  LIST_ENTRY chain;  // unlinked: points at itself
};
static_assert(sizeof(FilterChainLink) == 32);

inline constexpr ULONG kFilterRecordSize = 144;
inline constexpr ULONG kFilterLinkOffset = 112;

struct FilterPinRecord {
  PCPIN_DESCRIPTOR pin;
  FilterChainLink link;
};
static_assert(sizeof(FilterPinRecord) == kFilterRecordSize);
static_assert(offsetof(FilterPinRecord, link) == kFilterLinkOffset);

struct FilterNodeRecord {
  PCNODE_DESCRIPTOR node;
  UCHAR reserved[kFilterLinkOffset - sizeof(PCNODE_DESCRIPTOR)];
  FilterChainLink link;
};
static_assert(sizeof(FilterNodeRecord) == kFilterRecordSize);
static_assert(offsetof(FilterNodeRecord, link) == kFilterLinkOffset);

// Pool tag of the filter's own copies of its data ranges.
inline constexpr ULONG kPoolTagDataRanges = PoolTag("datr");

