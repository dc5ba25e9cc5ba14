// The pins, nodes, chains and connections of a kernel-streaming filter, built alike by both drivers'
// CUSBAudioCL::BuildFilter over their own entity classes on the records and chain operations of
// filter_chain.h: include it after the driver's entities.h,
// from the driver's filter_descriptor.cpp only.
#pragma once

#include "drivers/common/driver_trace.h"
#include "drivers/common/filter_chain.h"
#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_table.h"

#ifndef ORVANE_DRIVER_NAMESPACE
#error "include the driver's driver_namespace.h first: this code is compiled in each driver's namespace"
#endif

namespace ORVANE_DRIVER_NAMESPACE {

// Internal linkage: each driver's copy works on its own entity classes.
namespace filter_build {
namespace {

using FilterChainLink = FilterChainLinkOf<CUSBAudioEntity>;
using FilterPinRecord = FilterPinRecordOf<CUSBAudioEntity>;
using FilterNodeRecord = FilterNodeRecordOf<CUSBAudioEntity>;
static_assert(sizeof(FilterPinRecord) == kFilterRecordSize);
static_assert(offsetof(FilterPinRecord, link) == kFilterLinkOffset);
static_assert(sizeof(FilterNodeRecord) == kFilterRecordSize);
static_assert(offsetof(FilterNodeRecord, link) == kFilterLinkOffset);
using Chain = FilterChain<FilterChainLink>;

// Terminals of an entity list, in entity order: one pin each.
ULONG CountTerminalEntities(CUSBAudioEntity* entities, bool uac2) {
  CTerminalMatcher terminals(entities, uac2);
  ULONG count = 0;
  while (terminals.Next() != nullptr) ++count;
  return count;
}

// Zeroes `filter` and sets its record sizes and filter automation table, as every build starts.
void StartFilterDescriptor(PCFILTER_DESCRIPTOR* filter, const FilterAutomationTables& automation) {
  RtlZeroMemory(filter, sizeof(*filter));
  filter->AutomationTable = automation.filter;
  filter->PinSize = kFilterRecordSize;
  filter->NodeSize = kFilterRecordSize;
}

// Frees the pins with their own range copies, the nodes and the connections, and zeroes the counts.
void FreeFilterDescriptor(PCFILTER_DESCRIPTOR* filter) {
  if (filter == nullptr) return;
  if (filter->Pins != nullptr) {
    auto* pins = const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(filter->Pins));
    for (ULONG j = 0; j < filter->PinCount; ++j) {
      const PKSDATARANGE* ranges = pins[j].pin.KsPinDescriptor.DataRanges;
      if (ranges != nullptr && ranges != gBridgeDataRanges)
        ExFreePoolWithTag(const_cast<PKSDATARANGE*>(ranges), kPoolTagDataRanges);
    }
    ExFreePoolWithTag(pins, kPoolTagDriver);
  }
  if (filter->Nodes != nullptr)
    ExFreePoolWithTag(const_cast<PCNODE_DESCRIPTOR*>(filter->Nodes), kPoolTagDriver);
  if (filter->Connections != nullptr)
    ExFreePoolWithTag(const_cast<PCCONNECTION_DESCRIPTOR*>(filter->Connections), kPoolTagDriver);
  filter->Pins = nullptr;
  filter->PinCount = 0;
  filter->Nodes = nullptr;
  filter->NodeCount = 0;
  filter->Connections = nullptr;
  filter->ConnectionCount = 0;
}

// Fills `filter` (zeroed, with its sizes and automation table set by the caller) from `device`'s entity
// graph after the caller built the interfaces' ranges with `result`. `pinRanges(input, &count, &ranges)`
// gives a streaming pin its ranges; its failure becomes the result. On failure the descriptor is freed.
template <class Device, class PinRanges>
NTSTATUS BuildFilterChains(Device& device, PCFILTER_DESCRIPTOR* filter, const FilterAutomationTables& automation,
                           NTSTATUS result, PinRanges pinRanges) {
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
        LIST_ENTRY* at = Chain::FindInChain(&capture, source);
        if (at == nullptr) at = Chain::FindInChain(&render, source);
        if (at == nullptr && i + 1 < nodeCount) at = Chain::FindFrom(nodes[i + 1].link, &capture, &render, source);
        if (at != nullptr) Chain::InsertAfter(at, link);
      }

      // Converters: after each bridge input pin the ADC, before each bridge output pin the DAC.
      for (ULONG j = 0; j < pinCount; ++j) {
        const KSPIN_DESCRIPTOR& ks = pins[j].pin.KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_BRIDGE) continue;
        if (ks.DataFlow == KSPIN_DATAFLOW_IN && adc != kNoEntity)
          Chain::InsertAfter(&pins[j].link.chain, nodes[adc].link);
        if (ks.DataFlow == KSPIN_DATAFLOW_OUT && dac != kNoEntity)
          Chain::InsertBefore(&pins[j].link.chain, nodes[dac].link);
      }
    }
  }

  // Connections along C, then R: one per neighbouring pair.
  if (nodes != nullptr || (pins != nullptr && nodeCount == 0)) {
    const ULONG captureLength = Chain::ChainLength(&capture);
    const ULONG renderLength = Chain::ChainLength(&render);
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
            array[c++] = Chain::Connect(Chain::LinkOf(e), Chain::LinkOf(e->Flink));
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

}  // namespace
}  // namespace filter_build

using filter_build::BuildFilterChains;
using filter_build::CountTerminalEntities;
using filter_build::FreeFilterDescriptor;
using filter_build::StartFilterDescriptor;

}  // namespace ORVANE_DRIVER_NAMESPACE
