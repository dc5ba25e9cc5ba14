// The filter records' shared tables and helpers: the bridge range, the terminal and node type lookups,
// the filter's own range copies and the release of a built descriptor.
#include "drivers/common/filter_descriptor.h"

namespace {

// The range every bridge pin reports; zeroing first leaves Flags, SampleSize and the other unset
// fields at zero.
KSDATARANGE MakeBridgeRange() {
  KSDATARANGE range;
  RtlZeroMemory(&range, sizeof(range));
  range.FormatSize = sizeof(KSDATARANGE);
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  return range;
}

}  // namespace

// Shared by all bridge pins, and FreeFilterDescriptor compares each pin's range array against
// gBridgeDataRanges so this one is never freed.
KSDATARANGE gBridgeDataRange = MakeBridgeRange();
PKSDATARANGE gBridgeDataRanges[1] = {&gBridgeDataRange};

// Linear search of kTerminalTypes; the result points into the table itself, or is null for a type
// the table lacks.
const GUID* GetNodeTypeGuid(USHORT terminalType) {
  for (const TerminalTypeRow& row : kTerminalTypes)
    if (row.type == terminalType) return &row.nodeType;
  return nullptr;
}

// KSCATEGORY_AUDIO is checked first because streaming pins use it as their category, and terminal
// rows are searched before node names.
const char* GetTerminalTypeName(const GUID* type) {
  if (type == nullptr) return "Unknown";
  if (*type == KSCATEGORY_AUDIO) return "USB streaming";
  for (const TerminalTypeRow& row : kTerminalTypes)
    if (row.nodeType == *type) return row.name;
  for (const NodeTypeNameRow& row : kNodeTypeNames)
    if (*row.type == *type) return row.name;
  return "Unknown";
}

// The block keeps a copy slot for every index, so copies[i] lines up with pointers[i]. For count 3
// with KSDATARANGE_ATTRIBUTES set on range 0, ranges 0 and 2 are copied and pointer 1 keeps the
// caller's list.
PKSDATARANGE* CopyDataRanges(PKSDATARANGE const* ranges, ULONG count) {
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
    // Each non-attribute entry is read as a full KSDATARANGE_AUDIO, so it must point at that many
    // bytes.
    copies[i] = *reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[i]);
    pointers[i] = &copies[i].DataRange;
    attributesNext = (copies[i].DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0;
  }
  return pointers;
}

void StartFilterDescriptor(PCFILTER_DESCRIPTOR* filter, const FilterAutomationTables& automation) {
  RtlZeroMemory(filter, sizeof(*filter));
  filter->AutomationTable = automation.filter;
  filter->PinSize = kFilterRecordSize;
  filter->NodeSize = kFilterRecordSize;
}

// Pins points at the pin at offset 0 of the first record, so casting it back gives the record
// array. Clearing every pointer and count at the end makes a second call do nothing.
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
