// KSPROPSETID_Pin on a filter: the port answers it for every pin factory from the filter descriptor, and
// asks the miniport only to intersect data ranges.
//
// Lists (DATARANGES, CONSTRAINEDDATARANGES, INTERFACES, MEDIUMS) are a KSMULTIPLE_ITEM followed by the
// items, each starting on an 8-byte boundary. In a data-range list a range flagged KSDATARANGE_ATTRIBUTES
// is followed by its attribute list (a KSMULTIPLE_ITEM and the attributes), which counts as an item.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

namespace {

constexpr ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

void Append(std::vector<UCHAR>& out, const void* bytes, ULONG size) {
  const size_t at = out.size();
  out.resize(at + Align8(size));
  std::memcpy(out.data() + at, bytes, size);
}

NTSTATUS ReturnList(KsPropertyCall& call, std::vector<UCHAR>& items, ULONG count) {
  KSMULTIPLE_ITEM header{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + items.size()), count};
  std::vector<UCHAR> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), items.begin(), items.end());
  return ReturnValue(call, out.data(), static_cast<ULONG>(out.size()));
}

NTSTATUS DataRangeList(KsPropertyCall& call, ULONG count, const PKSDATARANGE* ranges) {
  std::vector<UCHAR> items;
  bool attributesNext = false;
  for (ULONG i = 0; i < count; ++i) {
    if (attributesNext) {
      const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(ranges[i]);
      std::vector<UCHAR> attributes;
      for (ULONG a = 0; a < list->AttributesCount; ++a)
        Append(attributes, list->Attributes[a], list->Attributes[a]->Size);
      KSMULTIPLE_ITEM header{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + attributes.size()),
                             list->AttributesCount};
      Append(items, &header, sizeof header);
      items.insert(items.end(), attributes.begin(), attributes.end());
      attributesNext = false;
      continue;
    }
    Append(items, ranges[i], ranges[i]->FormatSize);
    attributesNext = (ranges[i]->Flags & KSDATARANGE_ATTRIBUTES) != 0;
  }
  return ReturnList(call, items, count);
}

NTSTATUS IdentifierList(KsPropertyCall& call, ULONG count, const KSIDENTIFIER* list, const GUID& standardSet,
                        ULONG standardId) {
  std::vector<UCHAR> items;
  if (count == 0 || !list) {
    KSIDENTIFIER standard{};
    standard.Set = standardSet;
    standard.Id = standardId;
    Append(items, &standard, sizeof standard);
    return ReturnList(call, items, 1);
  }
  for (ULONG i = 0; i < count; ++i) Append(items, &list[i], sizeof list[i]);
  return ReturnList(call, items, count);
}

// The client's ranges after the KSP_PIN: a KSMULTIPLE_ITEM and the ranges, each checked to lie within the
// request. Attribute lists that follow a flagged range are stepped over.
NTSTATUS ClientRanges(const KsPropertyCall& call, std::vector<PKSDATARANGE>* ranges) {
  if (call.inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  const UCHAR* at = call.input + sizeof(KSP_PIN);
  const UCHAR* end = call.input + call.inputLength;
  KSMULTIPLE_ITEM list;
  std::memcpy(&list, at, sizeof list);
  if (list.Size < sizeof list || list.Size > static_cast<ULONG>(end - at)) return STATUS_INVALID_PARAMETER;
  end = at + list.Size;
  at += sizeof list;
  bool attributesNext = false;
  for (ULONG i = 0; i < list.Count; ++i) {
    if (static_cast<size_t>(end - at) < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    ULONG size;
    std::memcpy(&size, at, sizeof size);
    const ULONG minimum = attributesNext ? sizeof(KSMULTIPLE_ITEM) : sizeof(KSDATARANGE);
    if (size < minimum || size > static_cast<size_t>(end - at)) return STATUS_INVALID_PARAMETER;
    if (!attributesNext) {
      auto* range = reinterpret_cast<PKSDATARANGE>(const_cast<UCHAR*>(at));
      ranges->push_back(range);
      attributesNext = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0;
    } else {
      attributesNext = false;
    }
    at += std::min<size_t>(Align8(size), static_cast<size_t>(end - at));
  }
  return STATUS_SUCCESS;
}

// Client ranges outer, the pin's ranges inner; the first pair the miniport does not answer with
// STATUS_NO_MATCH ends the search with its answer (the result, a size, or a refusal). STATUS_NOT_IMPLEMENTED
// (leave it to the port) counts as no match: this port has no default intersection of its own.
NTSTATUS Intersect(KsFilter* filter, ULONG pinId, const KSPIN_DESCRIPTOR& ks, KsPropertyCall& call) {
  std::vector<PKSDATARANGE> clientRanges;
  NTSTATUS s = ClientRanges(call, &clientRanges);
  if (!NT_SUCCESS(s)) return s;
  for (PKSDATARANGE client : clientRanges) {
    bool attributesNext = false;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
      if (attributesNext) {
        attributesNext = false;
        continue;
      }
      PKSDATARANGE mine = ks.DataRanges[i];
      attributesNext = (mine->Flags & KSDATARANGE_ATTRIBUTES) != 0;
      ULONG resultLength = 0;
      s = filter->miniport->DataRangeIntersection(pinId, client, mine, call.valueLength,
                                                   call.valueLength ? call.value : nullptr, &resultLength);
      if (s == STATUS_NO_MATCH || s == STATUS_NOT_IMPLEMENTED) continue;
      if (NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW) call.information = resultLength;
      return s;
    }
  }
  return STATUS_NO_MATCH;
}

ULONG CountPins(KsFilter* filter, ULONG pinId, bool thisFilterOnly) {
  const auto& pins = filter->port->Pins();
  return static_cast<ULONG>(std::count_if(pins.begin(), pins.end(), [&](const KsPin* p) {
    return p->pinId == pinId && (!thisFilterOnly || p->filter == filter);
  }));
}

}  // namespace

NTSTATUS HandlePinSet(KsFilter* filter, KsPropertyCall& call) {
  const PCFILTER_DESCRIPTOR* d = filter->descriptor;
  const ULONG id = call.Property().Id;
  if (call.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    KSPROPERTY_DESCRIPTION description{KSPROPERTY_TYPE_GET, sizeof description, {}, 0, 0};
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    return id <= KSPROPERTY_PIN_PROPOSEDATAFORMAT ? ReturnValue(call, &description, sizeof description)
                                                  : STATUS_NOT_FOUND;
  }
  if (call.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  if (id == KSPROPERTY_PIN_CTYPES) {
    const ULONG count = d ? d->PinCount : 0;
    return ReturnValue(call, &count, sizeof count);
  }
  const KSP_PIN* request = call.InputAs<KSP_PIN>();
  if (!request) return STATUS_INVALID_PARAMETER;
  if (!d || request->PinId >= d->PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR* pin = PcFilterPin(*d, request->PinId);
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      KSPIN_CINSTANCES c{pin->MaxFilterInstanceCount, CountPins(filter, request->PinId, true)};
      return ReturnValue(call, &c, sizeof c);
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
      KSPIN_CINSTANCES c{pin->MaxGlobalInstanceCount, CountPins(filter, request->PinId, false)};
      return ReturnValue(call, &c, sizeof c);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
      return ReturnValue(call, &pin->MinFilterInstanceCount, sizeof(ULONG));
    case KSPROPERTY_PIN_DATAFLOW:
      return ReturnValue(call, &ks.DataFlow, sizeof ks.DataFlow);
    case KSPROPERTY_PIN_COMMUNICATION:
      return ReturnValue(call, &ks.Communication, sizeof ks.Communication);
    case KSPROPERTY_PIN_CATEGORY:
      return ks.Category ? ReturnValue(call, ks.Category, sizeof(GUID)) : STATUS_NOT_FOUND;
    case KSPROPERTY_PIN_DATARANGES:
      return DataRangeList(call, ks.DataRangesCount, ks.DataRanges);
    case KSPROPERTY_PIN_CONSTRAINEDDATARANGES:
      return ks.ConstrainedDataRangesCount
                 ? DataRangeList(call, ks.ConstrainedDataRangesCount, ks.ConstrainedDataRanges)
                 : DataRangeList(call, ks.DataRangesCount, ks.DataRanges);
    case KSPROPERTY_PIN_INTERFACES:
      return IdentifierList(call, ks.InterfacesCount, ks.Interfaces, KSINTERFACESETID_Standard,
                            KSINTERFACE_STANDARD_STREAMING);
    case KSPROPERTY_PIN_MEDIUMS:
      return IdentifierList(call, ks.MediumsCount, ks.Mediums, KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE);
    case KSPROPERTY_PIN_DATAINTERSECTION:
      return Intersect(filter, request->PinId, ks, call);
    default:
      // NAME, PHYSICALCONNECTION, PROPOSEDATAFORMAT: nothing this machine's filters have.
      return STATUS_NOT_FOUND;
  }
}

}  // namespace platform::portcls::detail
