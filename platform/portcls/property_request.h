// Port class property requests: the automation tables a filter, pin or node carries, the items in them and
// the request record a property handler receives. A handler reads Verb, checks ValueSize and
// InstanceSize, and writes back into ValueSize how many bytes of Value it filled; a request that arrives
// with ValueSize 0 asks only for the size the value needs.
#pragma once

#include "platform/km/unknown.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/pcfilter.h"

struct IRP;
struct PCPROPERTY_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);

// Flags of an item: the verbs it serves.
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
inline constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = PCPROPERTY_ITEM*;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

// Methods and events are not served by this machine's port class; tables name them only by count.
struct PCMETHOD_ITEM;
struct PCEVENT_ITEM;

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
};
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);

// Node is ULONG(-1) when the request is for the filter or a pin rather than a node.
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PVOID MinorTarget;     // the stream, for a pin property
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  IRP* Irp;
};
static_assert(sizeof(PCPROPERTY_REQUEST) == 72);
static_assert(offsetof(PCPROPERTY_REQUEST, Verb) == 32);
static_assert(offsetof(PCPROPERTY_REQUEST, ValueSize) == 48);
