// CUSBAudioCL's format side: the format list of each streaming interface, the data ranges offered to
// Windows, the format and rate queries, and the choice and selection of the alternate setting that
// carries a format.
#include "drivers/bulk/stream_formats.h"

#include "drivers/bulk/driver.h"
#include "drivers/common/alt_setting_fallback.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"

namespace drivers::bulk {

namespace {

// The endpoint's sampling-frequency control carries the rate in three bytes, lowest byte first:
// GetEndpointRate reads it with ReadLe24 and SetEndpointRate packs it the same way.
constexpr ULONG kEndpointRateBytes = 3;
// As in every USB class control request, the control selector sits in wValue's high byte and the
// low byte stays 0.
constexpr USHORT kEndpointRateSelector = uac::kEndpointSamplingFrequencyControl << 8;

// Compares whole records byte for byte with RtlEqualMemory, so two records that differ in any
// field both count as distinct. The scan is linear in the list's length.
bool ListHolds(const LIST_ENTRY* head, const KSDATARANGE_AUDIO& record) {
  for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink)
    if (RtlEqualMemory(&FormatEntryOf(link)->record, &record, sizeof(record))) return true;
  return false;
}

// Appends a copy of `record` to `head` unless the list already holds it.
FormatAdd AddUnique(PNPAGED_LOOKASIDE_LIST pool, LIST_ENTRY* head, ULONG* count,
                    const KSDATARANGE_AUDIO& record) {
  // The count only grows when an entry is actually inserted, so *count always equals the list's
  // length. A duplicate or a pool failure leaves both the list and the count unchanged.
  if (ListHolds(head, record)) return FormatAdd::Duplicate;
  auto* entry = static_cast<FormatEntry*>(ExAllocateFromNPagedLookasideList(pool));
  if (entry == nullptr) return FormatAdd::NoPool;
  entry->record = record;
  InsertTailList(head, &entry->link);
  ++*count;
  return FormatAdd::Added;
}

// Empties the list completely and returns every entry to the lookaside pool; the head is left as
// an empty list, so the list can be built again later.
void ReturnEntries(PNPAGED_LOOKASIDE_LIST pool, LIST_ENTRY* head) {
  while (!IsListEmpty(head)) {
    LIST_ENTRY* link = RemoveHeadList(head);
    ExFreeToNPagedLookasideList(pool, FormatEntryOf(link));
  }
}

}  // namespace

// --- format list ---

bool CUSBAudioCL::FormatBudgetLeft(StreamingInterface* si) {
  // There are two caps: entries per interface, and candidates tried during one BuildFormatList run
  // (reset at its start). Duplicates use up the candidate cap even though they add no entry.
  return si->formatEntryCount < kMaxFormatEntries && formatCandidates < kMaxFormatCandidates;
}

FormatAdd CUSBAudioCL::AddFormatEntry(StreamingInterface* si, const KSDATARANGE_AUDIO& record) {
  // Counted before the duplicate check, so each attempt counts, whether it adds, duplicates or
  // fails.
  ++formatCandidates;
  return AddUnique(&formatEntryPool, &si->formatEntries, &si->formatEntryCount, record);
}

void CUSBAudioCL::BuildClassTwoFormats(StreamingInterface* si, ULONG alt, NTSTATUS* status) {
  const UCHAR* general = si->alts[alt].asGeneral;
  const UCHAR* formatType = si->alts[alt].formatType;
  if (general[as_offsets::kV2FormatType] != uac::kFormatTypeI) return;
  const GUID& subformat = SubformatOfBits(DescDword(general, as_offsets::kV2Formats));
  const CUSBAudioInputTerminal* channelTerminal = FindChannelTerminal(si, alt);
  // With no channel terminal found, the records carry 0 channels.
  const ULONG channels = channelTerminal != nullptr ? channelTerminal->GetChannelCount() : 0;
  const ULONG bits = formatType[as_offsets::kV2BitResolution];

  CUSBAudioTerminal* terminal = AsTerminal(FindEntity(general[as_offsets::kTerminalLink]));
  CUSBAudioClock* clock =
      terminal != nullptr ? AsClock(FindEntity(static_cast<UCHAR>(terminal->GetClockSourceId()))) : nullptr;
  if (clock == nullptr) {
    *status = STATUS_UNSUCCESSFUL;
    return;
  }
  ULONG count = clock->GetSubrangeCount();
  if (count == 0) {
    *status = STATUS_UNSUCCESSFUL;
    return;
  }
  // A selector sums its sources; no answer can hold more than one request's worth.
  if (count > uac::kMaxSubranges) count = uac::kMaxSubranges;
  auto* subranges = static_cast<UacSubrange*>(
      ExAllocatePoolWithTag(gPoolType, sizeof(UacSubrange) * count, kPoolTagDriver));
  if (subranges == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  ULONG returned = 0;
  *status = clock->GetSubranges(subranges, count, &returned);
  if (NT_SUCCESS(*status)) {
    for (ULONG k = 0; k < returned && FormatBudgetLeft(si); ++k) {
      const UacSubrange& range = subranges[k];
      // Walks min, min+res, … up to max. For example, with 44100/48000/3900 the loop adds 44100
      // and then 48000.
      if (range.dMAX < range.dMIN) continue;
      // 64-bit steps: a range ending near 2^32 ends instead of wrapping round to its start.
      for (ULONGLONG rate = range.dMIN; rate <= range.dMAX && FormatBudgetLeft(si); rate += range.dRES) {
        const auto hz = static_cast<ULONG>(rate);
        // A pool failure ends only this subrange; the next subrange is still tried.
        if (AddFormatEntry(si, MakeDataRangeRecord(subformat, channels, bits, hz, hz)) == FormatAdd::NoPool) break;
        // A zero step would never advance, so a range with zero resolution yields only its
        // minimum.
        if (range.dRES == 0) break;
      }
    }
  }
  ExFreePoolWithTag(subranges, kPoolTagDriver);
}

// Returns false only when the pool fails on a continuous range. A discrete list that hits a pool
// failure just stops and still returns true, so the build goes on to the next setting.
bool CUSBAudioCL::BuildClassOneFormats(StreamingInterface* si, ULONG alt) {
  const UCHAR* general = si->alts[alt].asGeneral;
  const UCHAR* formatType = si->alts[alt].formatType;
  if (formatType[as_offsets::kFormatTypeField] != uac::kFormatTypeI) return true;
  const GUID& subformat = SubformatOfTag(DescWord(general, as_offsets::kV1FormatTag));
  const CUSBAudioInputTerminal* channelTerminal = FindChannelTerminal(si, alt);
  const ULONG channels = channelTerminal != nullptr ? channelTerminal->GetChannelCount() : 0;
  const ULONG bits = formatType[as_offsets::kV1BitResolution];

  if (formatType[as_offsets::kV1FrequencyType] != 0) {
    const ULONG listed = ListedRateCount(formatType);
    for (ULONG k = 0; k < listed && FormatBudgetLeft(si); ++k) {
      const ULONG rate = ListedRate(formatType, k);
      if (AddFormatEntry(si, MakeDataRangeRecord(subformat, channels, bits, rate, rate)) == FormatAdd::NoPool) break;
    }
    return true;
  }
  // Byte 0 of a descriptor is its length. A descriptor too short to hold the lower and upper
  // frequencies adds nothing.
  if (formatType[0] < as_offsets::kV1ContinuousMinimum || !FormatBudgetLeft(si)) return true;
  ULONG lower = DescTriple(formatType, as_offsets::kV1LowerFrequency);
  ULONG upper = DescTriple(formatType, as_offsets::kV1UpperFrequency);
  // Once a rate is in use and lies inside the range, the range shrinks to that single rate. For
  // example, 8000–96000 with currentRate 48000 becomes 48000–48000.
  if (currentRate != 0 && currentRate >= lower && currentRate <= upper) lower = upper = currentRate;
  return AddFormatEntry(si, MakeDataRangeRecord(subformat, channels, bits, lower, upper)) != FormatAdd::NoPool;
}

NTSTATUS CUSBAudioCL::BuildFormatList(StreamingInterface* si) {
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  FreeFormatList(si);
  // Setting 0 is never examined, so an interface with fewer than two settings gets an empty list
  // and success.
  if (si->altCount < 2) return STATUS_SUCCESS;
  // Resets the candidate budget for this run. The per-interface count was already cleared by
  // FreeFormatList above.
  formatCandidates = 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG alt = 1; alt < si->altCount && FormatBudgetLeft(si); ++alt) {
    if (si->alts[alt].asGeneral == nullptr || si->alts[alt].formatType == nullptr) continue;
    if (uac2) {
      BuildClassTwoFormats(si, alt, &status);
      // A class-2 failure ends the loop, but entries added for earlier settings stay in the list.
      if (!NT_SUCCESS(status)) break;
    } else if (!BuildClassOneFormats(si, alt)) {
      break;
    }
  }
  if (!FormatBudgetLeft(si))
    BlkTrace(TRACE_LEVEL_WARNING, "BuildFormatList: interface %u truncated at %u entries (%u candidates)",
             si->interfaceNumber, si->formatEntryCount, formatCandidates);
  return status;
}

void CUSBAudioCL::FreeFormatList(StreamingInterface* si) {
  if (si == nullptr) return;
  ReturnEntries(&formatEntryPool, &si->formatEntries);
  si->formatEntryCount = 0;
}

// Also drops the format list, so after this call the interface holds neither ranges nor formats.
// The pointer array points into the dataRangeEntries records, so both must go together.
void CUSBAudioCL::FreeDataRanges(StreamingInterface* si) {
  if (si == nullptr) return;
  if (si->dataRanges != nullptr) ExFreePoolWithTag(si->dataRanges, kPoolTagDriver);
  si->dataRanges = nullptr;
  si->dataRangeCount = 0;
  ReturnEntries(&formatEntryPool, &si->dataRangeEntries);
  si->dataRangeEntryCount = 0;
  FreeFormatList(si);
}

NTSTATUS CUSBAudioCL::BuildDataRangeList(StreamingInterface* si) {
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  FreeDataRanges(si);
  const NTSTATUS formats = BuildFormatList(si);
  // A failed format build is only traced. Whatever entries it produced are still offered.
  if (!NT_SUCCESS(formats))
    BlkTrace(TRACE_LEVEL_WARNING, "BuildDataRangeList: interface %u format list 0x%08x", si->interfaceNumber,
             formats);

  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    KSDATARANGE_AUDIO record = FormatEntryOf(link)->record;
    if (currentRate == 0) {
      // Until a rate is chosen, Windows sees nothing above kUnsetRateLimit.
      if (record.MinimumSampleFrequency > kUnsetRateLimit) continue;
      if (record.MaximumSampleFrequency > kUnsetRateLimit) record.MaximumSampleFrequency = kUnsetRateLimit;
    }
    // A range the pool cannot hold is left out; the others still go to Windows.
    AddUnique(&formatEntryPool, &si->dataRangeEntries, &si->dataRangeEntryCount, record);
  }

  const ULONG ranges = si->dataRangeEntryCount;
  if (ranges == 0) {
    FreeDataRanges(si);
    return STATUS_UNSUCCESSFUL;
  }
  const bool attributes = DataRangeAttributesInUse();
  // When attributes are in use, the array gets one extra slot for the shared attribute list.
  const ULONG count = ranges + (attributes ? 1 : 0);
  auto* array = static_cast<PKSDATARANGE*>(
      ExAllocatePoolWithTag(gPoolType, sizeof(PKSDATARANGE) * count, kPoolTagDriver));
  if (array == nullptr) {
    FreeDataRanges(si);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG n = 0;
  FormatEntry* last = nullptr;
  for (LIST_ENTRY* link = si->dataRangeEntries.Flink; link != &si->dataRangeEntries; link = link->Flink) {
    last = FormatEntryOf(link);
    // The array holds pointers into the list's entries and does not copy them; the entries must
    // outlive si->dataRanges.
    array[n++] = &last->record.DataRange;
  }
  if (attributes) {
    // The KS attribute flag goes on the range right before the attribute list. last is non-null
    // here because ranges is at least 1.
    last->record.DataRange.Flags |= KSDATARANGE_ATTRIBUTES;
    array[n++] = reinterpret_cast<PKSDATARANGE>(&gDataRangeAttributeList);
  }
  si->dataRanges = array;
  si->dataRangeCount = count;
  return STATUS_SUCCESS;
}

// --- queries ---

void CUSBAudioCL::GetStreamFormats(UCHAR direction, StreamFormatRecord* formats, PULONG count) const {
  // Two-call pattern. With formats null, *count receives the number of entries. Otherwise *count
  // is the array's capacity on entry and the number copied on return.
  if (count == nullptr) return;
  const StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) {
    *count = 0;
    return;
  }
  if (formats == nullptr) {
    *count = si->formatEntryCount;
    return;
  }
  ULONG copied = 0;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries && copied < *count;
       link = link->Flink)
    formats[copied++] = FormatEntryOf(link)->record;
  *count = copied;
}

// Checks against the unclipped format list, not against the ranges Windows was offered, so rates
// above kUnsetRateLimit can pass here before a rate is chosen.
NTSTATUS CUSBAudioCL::IsRateSupported(UCHAR direction, ULONG rate) const {
  const StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_UNSUCCESSFUL;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    const KSDATARANGE_AUDIO& record = FormatEntryOf(link)->record;
    if (record.MinimumSampleFrequency <= rate && rate <= record.MaximumSampleFrequency) return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::MatchDataRange(UCHAR direction, PULONG channels, PULONG minimumBits, PULONG maximumBits,
                                     PULONG minimumRate, PULONG maximumRate) const {
  if (channels == nullptr || minimumBits == nullptr || maximumBits == nullptr || minimumRate == nullptr ||
      maximumRate == nullptr)
    return STATUS_INVALID_PARAMETER;
  const StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_NO_MATCH;
  for (ULONG i = 0; i < si->dataRangeCount; ++i) {
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(si->dataRanges[i]);
    // A stereo request also fits a range with more than two channels; any other count must match
    // exactly. For example, 2 against 8 fits, but 4 against 8 does not.
    const bool channelsFit =
        range->MaximumChannels == *channels || (*channels == 2 && range->MaximumChannels > 2);
    if (channelsFit && range->MinimumBitsPerSample <= *minimumBits &&
        *maximumBits <= range->MaximumBitsPerSample && range->MinimumSampleFrequency <= *minimumRate &&
        *maximumRate <= range->MaximumSampleFrequency)
      return STATUS_SUCCESS;
    // The attribute list follows the range that carries the flag; it is no range.
    if ((range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0) break;
  }
  return STATUS_NO_MATCH;
}

// --- alternate-setting choice and selection ---

bool CUSBAudioCL::ConfirmEndpointRate(StreamingInterface* si, ULONG alt, ULONG rate) {
  const ULONG previous = si->currentAlt;
  // A direction that is open or streaming keeps its setting: the listed rate is taken on trust there
  // rather than switching the interface under the running stream.
  if (previous != 0 && previous != alt) return true;
  if (alt != previous) {
    SelectInterfaceAlternate(si, alt);
    // Success of the selection is judged by currentAlt, not by a returned status.
    if (si->currentAlt != alt) return false;  // the device did not take the setting
  }

  ULONG running = 0;
  const NTSTATUS status = GetEndpointRate(si->alts[alt].dataEndpoint->bEndpointAddress, &running);
  // Back to where the direction was, even when the probe's own pipe could not be bound.
  if (si->currentAlt != previous) SelectInterfaceAlternate(si, previous);
  return NT_SUCCESS(status) && running == rate;
}

NTSTATUS CUSBAudioCL::GetEndpointRate(UCHAR endpointAddress, PULONG rate) {
  *rate = 0;
  UCHAR answer[kEndpointRateBytes] = {};
  ULONG received = 0;
  const NTSTATUS status = BuildControlRequest(uac::kGetEndpoint, uac::kGetCur, kEndpointRateSelector,
                                              endpointAddress, kEndpointRateBytes, answer, &received);
  if (!NT_SUCCESS(status)) return status;
  if (received < kEndpointRateBytes) return STATUS_UNSUCCESSFUL;  // a short answer names no rate
  *rate = ReadLe24(answer);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SetEndpointRate(UCHAR endpointAddress, ULONG rate) {
  // For example, 44100 (0x00AC44) goes out as 0x44, 0xAC, 0x00.
  UCHAR data[kEndpointRateBytes] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                    static_cast<UCHAR>(rate >> 16)};
  return BuildControlRequest(uac::kSetEndpoint, uac::kSetCur, kEndpointRateSelector, endpointAddress,
                             kEndpointRateBytes, data);
}

NTSTATUS CUSBAudioCL::ApplyEndpointRate(StreamingInterface* si, ULONG alt, ULONG rate) {
  const AltSettingDescriptors& setting = si->alts[alt];
  // Without its own control the endpoint runs at the device's rate; nothing can be set there.
  if (setting.dataEndpoint == nullptr || !HasSamplingFrequencyControl(setting.csEndpoint))
    return STATUS_SUCCESS;
  const NTSTATUS status = SetEndpointRate(setting.dataEndpoint->bEndpointAddress, rate);
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_ERROR, "SelectStreamingFormat: endpoint 0x%02x refused %u Hz (0x%08x)",
             setting.dataEndpoint->bEndpointAddress, rate, status);
  return status;
}

NTSTATUS CUSBAudioCL::MatchAlternateSetting(StreamingInterface* si, USHORT formatTag, ULONG channels,
                                            ULONG bits, ULONG rate, PULONG outChannels,
                                            PULONG outContainerBits, PULONG outAlternateSetting) {
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  // Each output pointer is optional; a null one is pointed at a local so the code below can write
  // unconditionally.
  ULONG unusedChannels = 0, unusedContainer = 0, unusedAlt = 0;
  if (outChannels == nullptr) outChannels = &unusedChannels;
  if (outContainerBits == nullptr) outContainerBits = &unusedContainer;
  if (outAlternateSetting == nullptr) outAlternateSetting = &unusedAlt;

  // A zero channel count, bit depth or rate means no stream: setting 0 with a 0-bit container.
  if (channels == 0 || bits == 0 || rate == 0) {
    *outChannels = channels;
    *outContainerBits = 0;
    *outAlternateSetting = 0;
    return STATUS_SUCCESS;
  }
  if (uac2) {
    // Class 2 checks the rate once against the format list. Class 1 checks it for each setting at
    // 822.
    const NTSTATUS status = IsRateSupported(si->isInput, rate);
    if (!NT_SUCCESS(status)) return status;
  }

  AltSettingFallback fallback;
  for (ULONG n = 1; n < si->altCount; ++n) {
    const AltSettingDescriptors& alt = si->alts[n];
    if (alt.dataEndpoint == nullptr || alt.asGeneral == nullptr || alt.formatType == nullptr) continue;
    ULONG settingChannels = 0, resolution = 0, container = 0;
    bool exact = false;
    if (uac2) {
      if (alt.asGeneral[as_offsets::kV2FormatType] != uac::kFormatTypeI) continue;
      const ULONG formats = DescDword(alt.asGeneral, as_offsets::kV2Formats);
      if (!TagAllowedByBits(formats, formatTag)) continue;
      resolution = alt.formatType[as_offsets::kV2BitResolution];
      // An 8-bit resolution needs the PCM8 format bit; any other resolution needs the PCM bit.
      if ((formats & (resolution == 8 ? uac::kFormatPcm8 : uac::kFormatPcm)) == 0) continue;
      settingChannels = alt.asGeneral[as_offsets::kV2Channels];
      // The container is the subslot size in bits. For example, a 4-byte subslot with 24-bit
      // resolution gives a 32-bit container, and it counts as exact when bits is 24.
      container = alt.formatType[as_offsets::kV2SubslotSize] * 8UL;
      exact = (channels == settingChannels || (channels == 2 && settingChannels > 2)) && bits == resolution;
    } else {
      if (alt.formatType[as_offsets::kFormatTypeField] != uac::kFormatTypeI) continue;
      const USHORT classTag = DescWord(alt.asGeneral, as_offsets::kV1FormatTag);
      if (!TagAllowedByClassTag(classTag, formatTag)) continue;
      resolution = alt.formatType[as_offsets::kV1BitResolution];
      if (classTag != (resolution == 8 ? uac::kTagPcm8 : uac::kTagPcm)) continue;
      if (!IsRateOfferedByClassOneSetting(si, n, rate)) continue;
      settingChannels = alt.formatType[as_offsets::kV1Channels];
      container = alt.formatType[as_offsets::kV1SubframeSize] * 8UL;
      exact = channels == settingChannels && bits == resolution;
    }
    // Settings are tried in ascending order, and the first exact one wins. Only when none is exact
    // does the fallback's choice among the settings it saw get reported.
    if (exact) {
      *outChannels = channels;
      *outContainerBits = container;
      *outAlternateSetting = n;
      return STATUS_SUCCESS;
    }
    fallback.Consider(n, settingChannels, container);
  }
  return fallback.Report(outChannels, outContainerBits, outAlternateSetting);
}

bool CUSBAudioCL::IsRateOfferedByClassOneSetting(StreamingInterface* si, ULONG alt, ULONG rate) {
  const UCHAR* formatType = si->alts[alt].formatType;
  if (formatType[as_offsets::kV1FrequencyType] == 0) {
    // A continuous-range descriptor too short to hold both bounds offers no rate.
    if (formatType[0] < as_offsets::kV1ContinuousMinimum) return false;
    return DescTriple(formatType, as_offsets::kV1LowerFrequency) <= rate &&
           rate <= DescTriple(formatType, as_offsets::kV1UpperFrequency);
  }
  const ULONG listed = ListedRateCount(formatType);
  if (listed == 0) return false;
  // A single listed rate is trusted without asking the device.
  if (listed == 1) return ListedRate(formatType, 0) == rate;
  bool found = false;
  for (ULONG k = 0; k < listed && !found; ++k) found = ListedRate(formatType, k) == rate;
  if (!found) return false;
  // A capture endpoint without its own sampling-frequency control runs at whatever the device chose:
  // ask it.
  if (si->isInput != 0 && !HasSamplingFrequencyControl(si->alts[alt].csEndpoint))
    return ConfirmEndpointRate(si, alt, rate);
  return true;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                            ULONG rate, ULONG packetMultiple, PULONG frameChannels,
                                            PULONG containerBits, PULONG transferBytes) {
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG chosenChannels = 0, container = 0, setting = 0;
  NTSTATUS status =
      MatchAlternateSetting(si, formatTag, channels, bits, rate, &chosenChannels, &container, &setting);
  if (!NT_SUCCESS(status)) return status;

  const bool streams = chosenChannels != 0 && container != 0 && rate != 0;
  const bool settingChanges = setting != si->currentAlt;
  // For class 2, the clock is set to the rate before the setting is selected. If either step
  // fails, the function returns and si->rate keeps its old value.
  if (settingChanges) {
    if (uac2 && streams) {
      // No linked clock: nothing can be set to the rate, so the format cannot be selected.
      CUSBAudioClock* clock = si->terminal != nullptr ? si->terminal->clock : nullptr;
      if (clock == nullptr) return STATUS_UNSUCCESSFUL;
      status = clock->SetFrequency(rate, false);
      if (!NT_SUCCESS(status)) return status;
    }
    status = SelectInterfaceAlternate(si, setting);
    if (!NT_SUCCESS(status)) return status;
  }
  // Class 1.0 has no clock entity: an endpoint with its own control would otherwise stay at the rate
  // it powered up with. A new rate on the current setting is sent too, or the device would keep the
  // old one while the stream assumes the new.
  if (!uac2 && streams && (settingChanges || rate != si->rate)) {
    status = ApplyEndpointRate(si, setting, rate);
    if (!NT_SUCCESS(status)) return status;
  }

  // Recorded only after every device step has succeeded, so the next call's comparison at 884 sees
  // the rate the device was last set to.
  si->rate = rate;
  const bool zero = channels == 0 || bits == 0 || rate == 0;
  const USB_ENDPOINT_DESCRIPTOR* endpoint = si->alts[setting].dataEndpoint;
  if (frameChannels != nullptr) *frameChannels = GetFrameChannels(si, static_cast<UCHAR>(setting));
  if (containerBits != nullptr) *containerBits = container;
  if (transferBytes != nullptr)
    *transferBytes = (zero || endpoint == nullptr) ? 0 : packetMultiple * endpoint->wMaxPacketSize;
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
