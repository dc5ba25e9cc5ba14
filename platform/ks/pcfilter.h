// The port class driver's filter descriptor: what a miniport hands to its port to describe its pins, nodes
// and connections. Pin and node records are read by stepping PinSize and NodeSize bytes, so a miniport may
// append private fields to each; PinAt and NodeAt do that stepping for readers.
#pragma once

#include "platform/ks/ks.h"

// Property tables of the port class; defined with the property-request machinery.
struct PCAUTOMATION_TABLE;
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
using PPCPIN_DESCRIPTOR = PCPIN_DESCRIPTOR*;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24);

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
using PPCNODE_DESCRIPTOR = PCNODE_DESCRIPTOR*;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

inline constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;

// One connection; a filter-pin end has FromNode/ToNode = PCFILTER_NODE and the pin index as its node pin.
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
using PPCCONNECTION_DESCRIPTOR = PCCONNECTION_DESCRIPTOR*;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);

// Pin i of a filter, stepping by PinSize as the port does.
inline const PCPIN_DESCRIPTOR* PcFilterPin(const PCFILTER_DESCRIPTOR& filter, ULONG i) {
  return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Pins) +
                                                   static_cast<SIZE_T>(i) * filter.PinSize);
}

// Node i of a filter, stepping by NodeSize.
inline const PCNODE_DESCRIPTOR* PcFilterNode(const PCFILTER_DESCRIPTOR& filter, ULONG i) {
  return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Nodes) +
                                                    static_cast<SIZE_T>(i) * filter.NodeSize);
}
