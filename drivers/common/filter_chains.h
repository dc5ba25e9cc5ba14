// The pins, nodes, chains and connections of a kernel-streaming filter, built alike by both drivers'
// CUSBAudioCL::BuildFilter over their own entity classes: include it after the driver's entities.h, from
// the driver's filter_descriptor.cpp only.
#pragma once

#include "drivers/common/driver_trace.h"
#include "drivers/common/filter_descriptor.h"
#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_table.h"

// Internal linkage: each driver's copy works on its own entity classes.
namespace filter_chains {
namespace {

FilterChainLink* LinkOf(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, FilterChainLink, chain); }

bool IsLinked(const FilterChainLink& link) { return link.chain.Flink != &link.chain; }

void Unlink(FilterChainLink& link) {
  if (!IsLinked(link)) return;
  RemoveEntryList(&link.chain);
  InitializeListHead(&link.chain);
}

void InsertAfter(LIST_ENTRY* member, FilterChainLink& link) {
  Unlink(link);
  LIST_ENTRY* next = member->Flink;
  link.chain.Flink = next;
  link.chain.Blink = member;
  next->Blink = &link.chain;
  member->Flink = &link.chain;
}

void InsertBefore(LIST_ENTRY* member, FilterChainLink& link) { InsertAfter(member->Blink, link); }

bool HasSourceId(LIST_ENTRY* entry, ULONG sourceId) {
  CUSBAudioEntity* entity = LinkOf(entry)->entity;
  return entity != nullptr && entity->GetId() == sourceId;
}

// The first member of `head`'s chain, up to but not including its last one, whose entity has `sourceId`.
LIST_ENTRY* FindInChain(LIST_ENTRY* head, ULONG sourceId) {
  for (LIST_ENTRY* e = head->Flink; e != head && e->Flink != head; e = e->Flink)
    if (HasSourceId(e, sourceId)) return e;
  return nullptr;
}

// The same search over the members linked from `start` on, which may be on either chain or on none.
LIST_ENTRY* FindFrom(FilterChainLink& start, LIST_ENTRY* c, LIST_ENTRY* r, ULONG sourceId) {
  if (!IsLinked(start)) return nullptr;
  for (LIST_ENTRY* e = &start.chain; e != c && e != r; e = e->Flink) {
    LIST_ENTRY* next = e->Flink;
    if (next == c || next == r) break;  // the last member is never a place to insert after
    if (HasSourceId(e, sourceId)) return e;
  }
  return nullptr;
}

ULONG ChainLength(const LIST_ENTRY* head) {
  ULONG n = 0;
  for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
  return n;
}

PCCONNECTION_DESCRIPTOR Connect(FilterChainLink* from, FilterChainLink* to) {
  PCCONNECTION_DESCRIPTOR c;
  c.FromNode = from->isPin ? PCFILTER_NODE : from->index;
  c.FromNodePin = from->isPin ? from->index : 0;  // a node's output is its pin 0
  c.ToNode = to->isPin ? PCFILTER_NODE : to->index;
  c.ToNodePin = to->isPin ? to->index : 1;  // and its input pin 1
  return c;
}

template <class FeatureUnit>
bool GroupPresent(const FeatureUnit& unit, const FeatureNodeGroup& group) {
  for (UCHAR i = 0; i < group.controlCount; ++i)
    if (unit.HasControlOnAnyChannel(group.controls[i])) return true;
  return false;
}

// Terminals of an entity list, in entity order: one pin each.
ULONG CountTerminalEntities(CUSBAudioEntity* entities, bool uac2) {
  CTerminalMatcher terminals(entities, uac2);
  ULONG count = 0;
  while (terminals.Next() != nullptr) ++count;
  return count;
}

}  // namespace
}  // namespace filter_chains

using filter_chains::CountTerminalEntities;

// Fills `filter` (zeroed, with its sizes and automation table set by the caller) from `device`'s entity
// graph after the caller built the interfaces' ranges with `result`. `pinRanges(input, &count, &ranges)`
// gives a streaming pin its ranges; its failure becomes the result. On failure the descriptor is freed.
template <class Device, class PinRanges>
NTSTATUS BuildFilterChains(Device& device, PCFILTER_DESCRIPTOR* filter, const FilterAutomationTables& automation,
                           NTSTATUS result, PinRanges pinRanges) {
  using namespace filter_chains;
  LIST_ENTRY capture;  // C
  LIST_ENTRY render;   // R
  InitializeListHead(&capture);
  InitializeListHead(&render);

  // Pins: one per terminal, in entity order.
  const ULONG pinCount = device.CountTerminals();
  FilterPinRecord* pins = nullptr;
  if (pinCount != 0) {
    pins = static_cast<FilterPinRecord*>(
        ExAllocatePoolWithTag(gPoolType, sizeof(FilterPinRecord) * pinCount, kPoolTagDriver));
    if (pins == nullptr) {
      result = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(pins, sizeof(FilterPinRecord) * pinCount);
      filter->Pins = &pins[0].pin;
      filter->PinCount = pinCount;
    }
  }
  if (pins != nullptr) {
    CTerminalMatcher terminals(device.GetEntities(), device.IsUac2());
    for (ULONG j = 0; j < pinCount; ++j) {
      CUSBAudioTerminal* terminal = AsTerminal(terminals.Next());
      FilterPinRecord& record = pins[j];
      record.link.entity = terminal;
      record.link.index = j;
      record.link.isPin = 1;
      InitializeListHead(&record.link.chain);
      PCPIN_DESCRIPTOR& pin = record.pin;
      KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
      const bool input = terminal->IsInput();
      ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
      const USHORT type = terminal->GetTerminalType();
      if (type == uac::kTerminalUsbStreaming) {
        pin.MaxGlobalInstanceCount = 1;
        pin.MaxFilterInstanceCount = 1;
        pin.MinFilterInstanceCount = 0;
        ks.Communication = KSPIN_COMMUNICATION_SINK;
        ks.Category = &KSCATEGORY_AUDIO;
        const NTSTATUS ranges = pinRanges(input, &ks.DataRangesCount, &ks.DataRanges);
        if (!NT_SUCCESS(ranges)) result = ranges;
        if (input)
          InsertHeadList(&render, &record.link.chain);
        else
          InsertTailList(&capture, &record.link.chain);
      } else {
        ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
        ks.DataRangesCount = 1;
        ks.DataRanges = gBridgeDataRanges;
        ks.Category = GetNodeTypeGuid(type);
        if (input)
          InsertHeadList(&capture, &record.link.chain);
        else
          InsertTailList(&render, &record.link.chain);
      }
    }
  }

  // Nodes: the converters, then each unit's nodes in entity order.
  const bool hasCapture = !IsListEmpty(&capture);
  const bool hasRender = !IsListEmpty(&render);
  ULONG nodeCount = (hasCapture ? 1 : 0) + (hasRender ? 1 : 0);
  {
    CUnitMatcher units(device.GetEntities(), device.IsUac2());
    for (CUSBAudioEntity* unit = units.Next(); unit != nullptr; unit = units.Next()) {
      const CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
      if (feature == nullptr) {
        ++nodeCount;
        continue;
      }
      for (const FeatureNodeGroup& group : kFeatureNodeGroups)
        if (GroupPresent(*feature, group)) ++nodeCount;
    }
  }
  FilterNodeRecord* nodes = nullptr;
  ULONG adc = kNoEntity;
  ULONG dac = kNoEntity;
  if (pins != nullptr && nodeCount != 0) {
    nodes = static_cast<FilterNodeRecord*>(
        ExAllocatePoolWithTag(gPoolType, sizeof(FilterNodeRecord) * nodeCount, kPoolTagDriver));
    if (nodes == nullptr) {
      result = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(nodes, sizeof(FilterNodeRecord) * nodeCount);
      filter->Nodes = &nodes[0].node;
      filter->NodeCount = nodeCount;
      ULONG n = 0;
      auto addNode = [&](const GUID* type, const PCAUTOMATION_TABLE* table, CUSBAudioEntity* entity) {
        FilterNodeRecord& record = nodes[n];
        record.node.Type = type;
        record.node.AutomationTable = table;
        record.link.entity = entity;
        record.link.index = n;
        InitializeListHead(&record.link.chain);
        return n++;
      };
      if (hasCapture) adc = addNode(&KSNODETYPE_ADC, nullptr, nullptr);
      if (hasRender) dac = addNode(&KSNODETYPE_DAC, nullptr, nullptr);
      CUnitMatcher units(device.GetEntities(), device.IsUac2());
      for (CUSBAudioEntity* unit = units.Next(); unit != nullptr; unit = units.Next()) {
        const CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
        if (feature == nullptr) {
          addNode(&KSNODETYPE_DEV_SPECIFIC, nullptr, unit);
          continue;
        }
        for (const FeatureNodeGroup& group : kFeatureNodeGroups) {
          if (!GroupPresent(*feature, group)) continue;
          const PCAUTOMATION_TABLE* table = group.automation == NodeAutomation::Mute     ? automation.mute
                                            : group.automation == NodeAutomation::Volume ? automation.volume
                                                                                         : nullptr;
          addNode(group.type, table, unit);
        }
      }

      // Each unit's node goes right after its source, so a unit's own nodes end up in reverse order.
      for (ULONG i = 0; i < nodeCount; ++i) {
        FilterChainLink& link = nodes[i].link;
        if (link.entity == nullptr) continue;
        const ULONG source = link.entity->GetSourceId(0);
        LIST_ENTRY* at = FindInChain(&capture, source);
        if (at == nullptr) at = FindInChain(&render, source);
        if (at == nullptr && i + 1 < nodeCount) at = FindFrom(nodes[i + 1].link, &capture, &render, source);
        if (at != nullptr) InsertAfter(at, link);
      }

      // Converters: after each bridge input pin the ADC, before each bridge output pin the DAC.
      for (ULONG j = 0; j < pinCount; ++j) {
        const KSPIN_DESCRIPTOR& ks = pins[j].pin.KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_BRIDGE) continue;
        if (ks.DataFlow == KSPIN_DATAFLOW_IN && adc != kNoEntity)
          InsertAfter(&pins[j].link.chain, nodes[adc].link);
        if (ks.DataFlow == KSPIN_DATAFLOW_OUT && dac != kNoEntity)
          InsertBefore(&pins[j].link.chain, nodes[dac].link);
      }
    }
  }

  // Connections along C, then R: one per neighbouring pair.
  if (nodes != nullptr || (pins != nullptr && nodeCount == 0)) {
    const ULONG captureLength = ChainLength(&capture);
    const ULONG renderLength = ChainLength(&render);
    const ULONG connections =
        (captureLength > 1 ? captureLength - 1 : 0) + (renderLength > 1 ? renderLength - 1 : 0);
    if (connections != 0) {
      auto* array = static_cast<PCCONNECTION_DESCRIPTOR*>(
          ExAllocatePoolWithTag(gPoolType, sizeof(PCCONNECTION_DESCRIPTOR) * connections, kPoolTagDriver));
      if (array == nullptr) {
        result = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        ULONG c = 0;
        for (LIST_ENTRY* head : {&capture, &render})
          for (LIST_ENTRY* e = head->Flink; e != head && e->Flink != head; e = e->Flink)
            array[c++] = Connect(LinkOf(e), LinkOf(e->Flink));
        filter->Connections = array;
        filter->ConnectionCount = c;
      }
    }
  }

  // The chains live in the records; detach the two heads on the stack before they go.
  if (!IsListEmpty(&capture)) RemoveEntryList(&capture);
  if (!IsListEmpty(&render)) RemoveEntryList(&render);

  for (ULONG j = 0; j < filter->PinCount; ++j) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(*filter, j)->KsPinDescriptor;
    DriverTrace(TRACE_LEVEL_INFORMATION, "filter pin %u: %s, flow %u, communication %u, %u ranges", j,
             GetTerminalTypeName(ks.Category), ks.DataFlow, ks.Communication, ks.DataRangesCount);
  }
  for (ULONG i = 0; i < filter->NodeCount; ++i)
    DriverTrace(TRACE_LEVEL_INFORMATION, "filter node %u: %s", i,
             GetTerminalTypeName(PcFilterNode(*filter, i)->Type));
  for (ULONG c = 0; c < filter->ConnectionCount; ++c) {
    const PCCONNECTION_DESCRIPTOR& k = filter->Connections[c];
    DriverTrace(TRACE_LEVEL_INFORMATION, "filter connection %u: %d.%u -> %d.%u", c, static_cast<int>(k.FromNode),
             k.FromNodePin, static_cast<int>(k.ToNode), k.ToNodePin);
  }

  if (!NT_SUCCESS(result)) FreeFilterDescriptor(filter);
  return result;
}

