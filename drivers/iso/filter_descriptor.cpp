// CUSBAudioCL::BuildFilter of the isochronous driver: the shared pin, node and chain build over this
// driver's entities, with data ranges made directly from the descriptors and the clocks, one per
// alternate setting. Each built filter owns copies of its pins' ranges, so a rebuild of the interfaces'
// ranges never pulls them from under a filter the port still uses.
#include "drivers/common/driver_trace.h"
#include "drivers/common/data_range_image.h"
#include "drivers/iso/usb_audio_device.h"
#include "drivers/common/filter_build.h"

namespace drivers::iso {

namespace {

constexpr ULONG kAnyRate = 0xFFFFFFFFu;

bool HoldsRecord(PKSDATARANGE const* ranges, ULONG count, const KSDATARANGE_AUDIO& record) {
  for (ULONG i = 0; i < count; ++i)
    if (RtlEqualMemory(ranges[i], &record, sizeof(record))) return true;
  return false;
}

// The rates a class 1.0 setting offers Windows as one range: the listed rates that count (the current
// rate alone when one is set, else those up to the unset limit), or the continuous range. False when the
// setting offers nothing.
bool ClassOneRates(const UCHAR* formatType, ULONG currentRate, ULONG* minimum, ULONG* maximum) {
  if (formatType[as_offsets::kV1FrequencyType] != 0) {
    ULONG low = kAnyRate, high = 0;
    for (ULONG k = 0; k < ListedRateCount(formatType); ++k) {
      const ULONG rate = ListedRate(formatType, k);
      if (currentRate != 0 ? rate != currentRate : rate > kUnsetRateLimit) continue;
      if (rate < low) low = rate;
      if (rate > high) high = rate;
    }
    *minimum = low;
    *maximum = high;
    return high >= low;
  }
  if (formatType[0] < as_offsets::kV1ContinuousMinimum) return false;
  *minimum = DescTriple(formatType, as_offsets::kV1LowerFrequency);
  *maximum = DescTriple(formatType, as_offsets::kV1UpperFrequency);
  if (currentRate == 0) {
    if (*minimum > kUnsetRateLimit) return false;
    if (*maximum > kUnsetRateLimit) *maximum = kUnsetRateLimit;
  }
  return *maximum >= *minimum;
}

}  // namespace

ULONG CUSBAudioCL::CountTerminals() const { return CountTerminalEntities(entities, uac2); }

NTSTATUS CUSBAudioCL::BuildDataRanges(StreamingInterface* si) {
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  if (si->dataRanges != nullptr) ExFreePoolWithTag(si->dataRanges, kPoolTagDriver);
  si->dataRanges = nullptr;
  si->dataRangeCount = 0;
  const ULONG slots = si->altCount;
  if (slots == 0) return STATUS_SUCCESS;
  const SIZE_T bytes = slots * (sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO));
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(block, bytes);
  auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
  auto* records = reinterpret_cast<KSDATARANGE_AUDIO*>(block + slots * sizeof(PKSDATARANGE));
  for (ULONG i = 0; i < slots; ++i) pointers[i] = &records[i].DataRange;
  si->dataRanges = pointers;

  ULONG accepted = 0;
  CUSBAudioClock* clock = ClockOf(si);
  for (ULONG n = 1; n < si->altCount; ++n) {
    const AltSettingDescriptors& alt = si->alts[n];
    KSDATARANGE_AUDIO record;
    if (uac2) {
      if (alt.asGeneral == nullptr || alt.formatType == nullptr ||
          alt.asGeneral[as_offsets::kV2FormatType] != uac::kFormatTypeI || clock == nullptr)
        continue;
      ULONG minimum = 0, maximum = 0;
      if (!NT_SUCCESS(clock->GetFrequencyRange(&minimum, &maximum, 0, kAnyRate))) continue;
      if (currentRate == 0) {
        if (minimum > kUnsetRateLimit) continue;
        if (maximum > kUnsetRateLimit) maximum = kUnsetRateLimit;
      } else if (currentRate < minimum || currentRate > maximum) {
        continue;
      }
      record = MakeDataRangeRecord(SubformatOfBits(DescDword(alt.asGeneral, as_offsets::kV2Formats)),
                          alt.asGeneral[as_offsets::kV2Channels], alt.formatType[as_offsets::kV2BitResolution],
                          minimum, maximum);
    } else {
      const UCHAR* formatType = alt.formatType;
      if (alt.asGeneral == nullptr || formatType == nullptr ||
          formatType[as_offsets::kFormatTypeField] != uac::kFormatTypeI)
        continue;
      const USHORT tag = DescWord(alt.asGeneral, as_offsets::kV1FormatTag);
      const GUID& subformat = SubformatOfTag(tag);
      if (subformat == kNoSubformat) continue;
      ULONG minimum = 0, maximum = 0;
      if (!ClassOneRates(formatType, currentRate, &minimum, &maximum)) continue;
      if (currentRate != 0 && (currentRate < minimum || currentRate > maximum)) continue;
      record = MakeDataRangeRecord(subformat, formatType[as_offsets::kV1Channels], formatType[as_offsets::kV1BitResolution],
                          minimum, maximum);
      // 8-bit data travels as PCM8; a PCM setting of one-byte subframes is nothing Windows can play.
      if (tag == uac::kTagPcm && formatType[as_offsets::kV1SubframeSize] == 1) {
        DriverTrace(TRACE_LEVEL_WARNING, "BuildDataRanges: interface %u setting %u: PCM in 1-byte subframes",
                    si->interfaceNumber, n);
        continue;
      }
    }
    // Duplicates are compared before the rate narrows to the current one.
    if (HoldsRecord(pointers, accepted, record)) continue;
    if (currentRate != 0) record.MinimumSampleFrequency = record.MaximumSampleFrequency = currentRate;
    records[accepted++] = record;
  }
  if (accepted != 0 && DataRangeAttributesInUse()) {
    records[accepted - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    pointers[accepted] = reinterpret_cast<PKSDATARANGE>(&gDataRangeAttributeList);
    ++accepted;
  }
  si->dataRangeCount = accepted;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::BuildFilter(PCFILTER_DESCRIPTOR* filter) {
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  StartFilterDescriptor(filter, automation);

  NTSTATUS result = STATUS_SUCCESS;
  for (StreamingInterface* si : {renderInterface, captureInterface}) {
    if (si == nullptr) continue;
    const NTSTATUS status = BuildDataRanges(si);
    if (!NT_SUCCESS(status)) {
      if (si->dataRanges != nullptr) ExFreePoolWithTag(si->dataRanges, kPoolTagDriver);
      si->dataRanges = nullptr;
      si->dataRangeCount = 0;
      result = status;
    }
  }

  // An interface without ranges gives a pin with none; the build goes on.
  auto pinRanges = [&](bool input, ULONG* count, const PKSDATARANGE** ranges) {
    const StreamingInterface* si = input ? renderInterface : captureInterface;
    if (si == nullptr || si->dataRangeCount == 0) return STATUS_SUCCESS;
    PKSDATARANGE* copy = CopyDataRanges(si->dataRanges, si->dataRangeCount);
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *count = si->dataRangeCount;
    *ranges = copy;
    return STATUS_SUCCESS;
  };
  return BuildFilterChains(*this, filter, automation, result, pinRanges);
}

void CUSBAudioCL::FreeFilter(PCFILTER_DESCRIPTOR* filter) { FreeFilterDescriptor(filter); }

}  // namespace drivers::iso
