// CUSBAudioCL's format side in the isochronous driver: rates are asked of the clock entities (class 2.0)
// or read from the FORMAT_TYPE descriptors (class 1.0) when the question comes, and selecting a format
// also fixes the stream's packet geometry and render pacing.
#include "drivers/common/alt_setting_fallback.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/data_range_image.h"
#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/rate_pattern.h"
#include "drivers/iso/usb_audio_device.h"

namespace drivers::iso {

namespace {

// A class 1.0 endpoint sampling-frequency value is three bytes, little-endian, both in the GET_CUR
// answer and in the SET_CUR data.
constexpr ULONG kEndpointRateBytes = 3;
// The control selector goes in the high byte of the request's value field, and the low byte stays
// zero.
constexpr USHORT kEndpointRateSelector = uac::kEndpointSamplingFrequencyControl << 8;
// Serves as the open upper bound when a clock is asked for its whole range, and as the not-found
// marker for the lowest rate in MatchDataRange.
constexpr ULONG kAnyRate = 0xFFFFFFFFu;

// A class 1.0 type I FORMAT_TYPE, or null.
const UCHAR* ClassOneTypeI(const AltSettingDescriptors& alt) {
  const UCHAR* formatType = alt.formatType;
  return formatType != nullptr && formatType[as_offsets::kFormatTypeField] == uac::kFormatTypeI ? formatType
                                                                                                 : nullptr;
}

// A bSamFreqType of zero means a continuous range follows instead of a list of discrete rates.
bool IsContinuous(const UCHAR* formatType) { return formatType[as_offsets::kV1FrequencyType] == 0; }
bool HasContinuousRange(const UCHAR* formatType) {
  // The range is only trusted when bLength, the descriptor's first byte, reaches the size that
  // holds both bounds; a shorter continuous descriptor offers no rate.
  return IsContinuous(formatType) && formatType[0] >= as_offsets::kV1ContinuousMinimum;
}
ULONG LowerRate(const UCHAR* formatType) { return DescTriple(formatType, as_offsets::kV1LowerFrequency); }
ULONG UpperRate(const UCHAR* formatType) { return DescTriple(formatType, as_offsets::kV1UpperFrequency); }

// Continuous: the rate must lie inside the inclusive bounds, e.g. 44100 in 8000..96000 holds.
// Discrete: it must equal one listed entry exactly.
bool ListsOrHolds(const UCHAR* formatType, ULONG rate) {
  if (IsContinuous(formatType))
    return HasContinuousRange(formatType) && LowerRate(formatType) <= rate && rate <= UpperRate(formatType);
  for (ULONG k = 0; k < ListedRateCount(formatType); ++k)
    if (ListedRate(formatType, k) == rate) return true;
  return false;
}

// A class 2.0 type I setting: AS_GENERAL with bFormatType 1 and a FORMAT_TYPE.
bool IsClassTwoTypeI(const AltSettingDescriptors& alt) {
  return alt.asGeneral != nullptr && alt.formatType != nullptr &&
         alt.asGeneral[as_offsets::kV2FormatType] == uac::kFormatTypeI;
}

// Every rate a class 1.0 type I setting offers, as one value or one range per call.
template <typename Visit>
void ForEachOfferedRate(const UCHAR* formatType, Visit visit) {
  if (IsContinuous(formatType)) {
    if (HasContinuousRange(formatType)) visit(LowerRate(formatType), UpperRate(formatType));
    return;
  }
  // A listed rate is visited as a range of one value, so callers treat both kinds alike; a
  // continuous descriptor too short for its bounds visits nothing.
  for (ULONG k = 0; k < ListedRateCount(formatType); ++k) visit(ListedRate(formatType, k), ListedRate(formatType, k));
}

}  // namespace

// Null when the interface has no terminal or the terminal has no clock; class 2.0 callers turn
// that into an error status.
CUSBAudioClock* CUSBAudioCL::ClockOf(const StreamingInterface* si) const {
  return si != nullptr && si->terminal != nullptr ? si->terminal->clock : nullptr;
}

NTSTATUS CUSBAudioCL::IsRateSupported(ULONG rate) {
  // Capture is asked first, and render only when there is no capture interface; one interface's
  // answer stands for the device.
  StreamingInterface* si = captureInterface != nullptr ? captureInterface : renderInterface;
  if (si == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (uac2) {
    CUSBAudioClock* clock = ClockOf(si);
    return clock != nullptr && NT_SUCCESS(clock->IsRateSupported(rate)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  if (si->altCount < 2) return STATUS_INVALID_PARAMETER;
  for (ULONG n = 1; n < si->altCount; ++n) {
    const UCHAR* formatType = ClassOneTypeI(si->alts[n]);
    if (formatType != nullptr && ListsOrHolds(formatType, rate)) return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSBAudioCL::GetRateFormat(UCHAR direction, USHORT formatTag, ULONG rate, PULONG channels,
                                    PULONG containerBits) {
  if (formatTag != WAVE_FORMAT_PCM) return STATUS_NOT_SUPPORTED;
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG bestChannels = 0, bestSize = 0;
  // Class 2.0 settings carry no rate: the rate only has to fall inside the clock's full range, and
  // the channels come from the setting with the largest subslot.
  if (uac2) {
    CUSBAudioClock* clock = ClockOf(si);
    ULONG minimum = 0, maximum = 0;
    if (clock == nullptr) return STATUS_NO_MATCH;
    const NTSTATUS status = clock->GetFrequencyRange(&minimum, &maximum, 0, kAnyRate);
    if (!NT_SUCCESS(status)) return status;
    if (rate < minimum || rate > maximum) return STATUS_NO_MATCH;
    for (ULONG n = 1; n < si->altCount; ++n) {
      const AltSettingDescriptors& alt = si->alts[n];
      // Strict comparison: among equal subslot sizes the lowest-numbered setting keeps its channel
      // count.
      if (!IsClassTwoTypeI(alt) || alt.formatType[as_offsets::kV2SubslotSize] <= bestSize) continue;
      bestSize = alt.formatType[as_offsets::kV2SubslotSize];
      bestChannels = alt.asGeneral[as_offsets::kV2Channels];
    }
  } else {
    for (ULONG n = 1; n < si->altCount; ++n) {
      const UCHAR* formatType = ClassOneTypeI(si->alts[n]);
      if (formatType == nullptr || formatType[as_offsets::kV1SubframeSize] <= bestSize) continue;
      bestSize = formatType[as_offsets::kV1SubframeSize];
      bestChannels = formatType[as_offsets::kV1Channels];
    }
  }
  if (bestChannels == 0 || bestSize == 0) return STATUS_NO_MATCH;
  if (channels != nullptr) *channels = bestChannels;
  if (containerBits != nullptr) *containerBits = bestSize * 8;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetFormatSummary(UCHAR direction, PULONG maximumChannels, PULONG minimumBits,
                                       PULONG maximumBits, PULONG minimumRate, PULONG maximumRate) {
  // The five results live in one array aliased by name, so publish copies every non-null output in
  // one pass, on the failure path too, where all are still zero.
  ULONG values[5] = {};
  ULONG& channels = values[0];
  ULONG& lowBits = values[1];
  ULONG& highBits = values[2];
  ULONG& lowRate = values[3];
  ULONG& highRate = values[4];
  PULONG outputs[5] = {maximumChannels, minimumBits, maximumBits, minimumRate, maximumRate};
  auto publish = [&] {
    for (ULONG i = 0; i < 5; ++i)
      if (outputs[i] != nullptr) *outputs[i] = values[i];
  };
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) {
    publish();
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // anyRate lets the first offered range set both bounds whatever their starting zeros; after that
  // the bounds only widen.
  bool anyRate = false;
  for (ULONG n = 1; n < si->altCount; ++n) {
    const AltSettingDescriptors& alt = si->alts[n];
    ULONG settingChannels = 0, size = 0;
    if (uac2) {
      if (!IsClassTwoTypeI(alt)) continue;
      settingChannels = alt.asGeneral[as_offsets::kV2Channels];
      size = alt.formatType[as_offsets::kV2SubslotSize];
    } else {
      const UCHAR* formatType = ClassOneTypeI(alt);
      if (formatType == nullptr) continue;
      settingChannels = formatType[as_offsets::kV1Channels];
      size = formatType[as_offsets::kV1SubframeSize];
      ForEachOfferedRate(formatType, [&](ULONG low, ULONG high) {
        if (!anyRate || low < lowRate) lowRate = low;
        if (!anyRate || high > highRate) highRate = high;
        anyRate = true;
      });
    }
    if (settingChannels > channels) channels = settingChannels;
    // A lowBits of zero marks that no setting has been seen yet; e.g. settings of 2 and 3 bytes
    // give 16 and 24 bits.
    if (lowBits == 0 || size * 8 < lowBits) lowBits = size * 8;
    if (size * 8 > highBits) highBits = size * 8;
  }
  // Class 2.0 overwrites the rate bounds with the clock's whole range, asked between 0 and
  // kAnyRate; a missing or failing clock still publishes the channel and bit results along with
  // the status.
  if (uac2) {
    CUSBAudioClock* clock = ClockOf(si);
    status = clock == nullptr ? STATUS_NOT_SUPPORTED : clock->GetFrequencyRange(&lowRate, &highRate, 0, kAnyRate);
  }
  publish();
  return status;
}

NTSTATUS CUSBAudioCL::MatchDataRange(UCHAR direction, ULONG channels, ULONG minimumBits, ULONG maximumBits,
                                     PULONG minimumRate, PULONG maximumRate) {
  // Both rates are in-out: the caller's pair is tested against the data ranges and then narrowed
  // in place.
  if (minimumRate == nullptr || maximumRate == nullptr) return STATUS_INVALID_PARAMETER;
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr || si->dataRanges == nullptr) return STATUS_NO_MATCH;
  bool matched = false;
  for (ULONG i = 0; i < si->dataRangeCount && !matched; ++i) {
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(si->dataRanges[i]);
    // Channels match when equal, or when two are asked of a range with more than two. Bits and
    // rates must lie within the range's bounds.
    matched = (range->MaximumChannels == channels || (channels == 2 && range->MaximumChannels > 2)) &&
              range->MinimumBitsPerSample <= minimumBits && maximumBits <= range->MaximumBitsPerSample &&
              range->MinimumSampleFrequency <= *minimumRate && *maximumRate <= range->MaximumSampleFrequency;
    // The attribute list follows the range that carries the flag; it is not a range.
    if ((range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0) break;
  }
  if (!matched) return STATUS_NO_MATCH;

  // Narrow the pair to what the device really offers inside it.
  if (uac2) {
    CUSBAudioClock* clock = ClockOf(si);
    ULONG low = 0, high = 0;
    // The clock is asked within the caller's pair; its answer only tightens the bounds, and a
    // missing or failing clock leaves them and still succeeds.
    if (clock != nullptr && NT_SUCCESS(clock->GetFrequencyRange(&low, &high, *minimumRate, *maximumRate))) {
      if (low > *minimumRate) *minimumRate = low;
      if (high < *maximumRate) *maximumRate = high;
    }
    return STATUS_SUCCESS;
  }
  // low starts at kAnyRate and high at 0, so a value left unchanged shows that no offered rate
  // qualified, and the caller's bound is kept.
  ULONG low = kAnyRate, high = 0;
  for (ULONG n = 1; n < si->altCount; ++n) {
    const UCHAR* formatType = ClassOneTypeI(si->alts[n]);
    if (formatType == nullptr) continue;
    ForEachOfferedRate(formatType, [&](ULONG first, ULONG last) {
      // The lowest offered start at or above the minimum and the highest offered end at or below
      // the maximum win. E.g. asked 44100..96000 with listed 32000, 48000, 96000 gives
      // 48000..96000; a continuous 8000..192000 meets neither test and leaves the pair as it was.
      if (first >= *minimumRate && first < low) low = first;
      if (last <= *maximumRate && last > high) high = last;
    });
  }
  if (low != kAnyRate) *minimumRate = low;
  if (high != 0) *maximumRate = high;
  return STATUS_SUCCESS;
}

// The descriptor must offer the rate; a continuous range or a single listed rate is then enough,
// and only a multi-rate capture setting without its own endpoint control is asked what it runs at.
bool CUSBAudioCL::IsRateOfferedByClassOneSetting(StreamingInterface* si, ULONG alt, ULONG rate) {
  const UCHAR* formatType = si->alts[alt].formatType;
  if (!ListsOrHolds(formatType, rate)) return false;
  if (IsContinuous(formatType) || ListedRateCount(formatType) == 1) return true;
  // A capture endpoint without its own sampling-frequency control runs at whatever the device chose:
  // ask it, unless the direction holds another setting it may be streaming on.
  if (si->isInput == 0 || HasSamplingFrequencyControl(si->alts[alt].csEndpoint)) return true;
  const ULONG previous = si->currentAlt;
  // With another setting current, the descriptor's answer is taken without touching the device.
  // Otherwise the setting is selected for the question and the previous one restored afterwards.
  if (previous != 0 && previous != alt) return true;
  // A selection that fails, or does not leave this setting current, counts as not offered.
  if (alt != previous && (!NT_SUCCESS(SelectInterfaceAlternate(si, alt)) || si->currentAlt != alt)) return false;
  UCHAR answer[kEndpointRateBytes] = {};
  ULONG received = 0;
  const NTSTATUS status =
      BuildControlRequest(uac::kGetEndpoint, uac::kGetCur, kEndpointRateSelector,
                          si->alts[alt].dataEndpoint->bEndpointAddress, kEndpointRateBytes, answer, &received);
  // The previous setting is restored even after a failed GET_CUR, so the interface leaves as it
  // came.
  if (si->currentAlt != previous) SelectInterfaceAlternate(si, previous);
  // A short answer fails; the three bytes are read little-endian, e.g. 80 BB 00 gives 48000.
  return NT_SUCCESS(status) && received == kEndpointRateBytes && ReadLe24(answer) == rate;
}

// As the bulk driver's, but a class 2.0 rate is asked of the terminal's clock, and a class 2.0 exact
// match needs the channel count itself (2 does not match a wider setting).
NTSTATUS CUSBAudioCL::MatchAlternateSetting(StreamingInterface* si, USHORT formatTag, ULONG channels, ULONG bits,
                                            ULONG rate, PULONG outChannels, PULONG outContainerBits,
                                            PULONG outAlternateSetting) {
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  // Null outputs are pointed at local sinks so the rest of the method can write all three
  // unconditionally.
  ULONG unused[3] = {};
  if (outChannels == nullptr) outChannels = &unused[0];
  if (outContainerBits == nullptr) outContainerBits = &unused[1];
  if (outAlternateSetting == nullptr) outAlternateSetting = &unused[2];
  // Any zero among channels, bits and rate asks for the idle setting 0 with no container, and
  // succeeds without asking the device.
  if (channels == 0 || bits == 0 || rate == 0) {
    *outChannels = channels;
    *outContainerBits = 0;
    *outAlternateSetting = 0;
    return STATUS_SUCCESS;
  }
  if (uac2) {
    CUSBAudioClock* clock = ClockOf(si);
    if (clock == nullptr) return STATUS_NOT_SUPPORTED;
    // A class 2.0 rate is checked once against the clock, since its settings carry no rate.
    const NTSTATUS status = clock->IsRateSupported(rate);
    if (!NT_SUCCESS(status)) return status;
  }
  AltSettingFallback fallback;
  for (ULONG n = 1; n < si->altCount; ++n) {
    const AltSettingDescriptors& alt = si->alts[n];
    // Settings missing a data endpoint, AS_GENERAL or FORMAT_TYPE are never candidates, not even
    // for the fallback.
    if (alt.dataEndpoint == nullptr || alt.asGeneral == nullptr || alt.formatType == nullptr) continue;
    ULONG settingChannels = 0, resolution = 0, container = 0;
    if (uac2) {
      if (!IsClassTwoTypeI(alt)) continue;
      const ULONG formats = DescDword(alt.asGeneral, as_offsets::kV2Formats);
      resolution = alt.formatType[as_offsets::kV2BitResolution];
      // bmFormats must allow the requested tag and carry the PCM8 bit for 8-bit resolution, or the
      // PCM bit otherwise.
      if (!TagAllowedByBits(formats, formatTag) ||
          (formats & (resolution == 8 ? uac::kFormatPcm8 : uac::kFormatPcm)) == 0)
        continue;
      settingChannels = alt.asGeneral[as_offsets::kV2Channels];
      container = alt.formatType[as_offsets::kV2SubslotSize] * 8UL;
    } else {
      const UCHAR* formatType = ClassOneTypeI(alt);
      if (formatType == nullptr) continue;
      const USHORT classTag = DescWord(alt.asGeneral, as_offsets::kV1FormatTag);
      resolution = formatType[as_offsets::kV1BitResolution];
      // The class tag must match the resolution the same way, and the rate test comes last since
      // it may send requests to the device.
      if (!TagAllowedByClassTag(classTag, formatTag) || classTag != (resolution == 8 ? uac::kTagPcm8 : uac::kTagPcm) ||
          !IsRateOfferedByClassOneSetting(si, n, rate))
        continue;
      settingChannels = formatType[as_offsets::kV1Channels];
      container = formatType[as_offsets::kV1SubframeSize] * 8UL;
    }
    // The first setting with the exact channel count and resolution wins at once; the others are
    // only offered to the fallback, whose choice is reported when no exact match exists.
    if (channels == settingChannels && bits == resolution) {
      *outChannels = channels;
      *outContainerBits = container;
      *outAlternateSetting = n;
      return STATUS_SUCCESS;
    }
    fallback.Consider(n, settingChannels, container);
  }
  return fallback.Report(outChannels, outContainerBits, outAlternateSetting);
}

// Order matters: feedback state is cleared, the rate pattern found, the setting matched, the clock
// set, the interface switched, pipes rebound and the class 1.0 endpoint rate set, and only then is
// the geometry computed and copied to the interface.
NTSTATUS CUSBAudioCL::SelectAndMeasure(StreamingInterface* si, USHORT formatTag, ULONG channels, ULONG bits,
                                       ULONG rate, bool lookUpPattern, PULONG outChannels,
                                       PULONG outContainerBits, PacketGeometry* geometry) {
  const bool render = si == renderInterface;
  if (render) {
    {
      // A feedback completion may still be running: the values change under its lock.
      QueuedLockHold guard(&si->feedbackLock);
      si->feedbackInUse = 0;
      si->feedbackLatest = 0;
      si->lastRawFeedback = 0;
    }
    si->feedbackFraction = 0;
    if (lookUpPattern && channels != 0 && bits != 0 && rate != 0) {
      const RatePatternRow* row = FindRatePattern(rate);
      // An unknown rate fails here, before any setting or clock has changed.
      if (row == nullptr) return STATUS_NOT_SUPPORTED;
      ratePattern = row;
    }
  }
  ULONG setting = 0;
  NTSTATUS status = MatchAlternateSetting(si, formatTag, channels, bits, rate, outChannels, outContainerBits, &setting);
  if (!NT_SUCCESS(status)) return status;
  // An idle selection, with no channels, container or rate, skips the clock and asks for a
  // zero-channel geometry.
  const bool streams = *outChannels != 0 && *outContainerBits != 0 && rate != 0;
  if (uac2 && streams) {
    // Every selection sets the clock, also when the setting stays.
    CUSBAudioClock* clock = ClockOf(si);
    status = clock == nullptr ? STATUS_NOT_SUPPORTED : clock->SetFrequency(rate);
    if (!NT_SUCCESS(status)) return status;
  }
  // The interface is only reselected when the setting changes; the pipes are rebound either way.
  if (setting != si->currentAlt) {
    status = SelectAlternate(si->interfaceNumber, static_cast<UCHAR>(setting));
    if (!NT_SUCCESS(status)) return status;
    si->currentAlt = setting;
  }
  status = BindPipes();
  if (!NT_SUCCESS(status)) return status;
  const AltSettingDescriptors& alt = si->alts[setting];
  // A class 1.0 rate goes to the endpoint, and only when its class-specific descriptor has a
  // sampling-frequency control; e.g. 48000 is sent as 80 BB 00.
  if (!uac2 && channels != 0 && *outContainerBits != 0 && rate != 0 && alt.dataEndpoint != nullptr &&
      HasSamplingFrequencyControl(alt.csEndpoint)) {
    UCHAR data[kEndpointRateBytes] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                      static_cast<UCHAR>(rate >> 16)};
    status = BuildControlRequest(uac::kSetEndpoint, uac::kSetCur, kEndpointRateSelector,
                                 alt.dataEndpoint->bEndpointAddress, kEndpointRateBytes, data);
    if (!NT_SUCCESS(status)) return status;
  }
  // Without a data endpoint the geometry gets interval 1 and packet size 0.
  const USB_ENDPOINT_DESCRIPTOR* endpoint = alt.dataEndpoint;
  *geometry = ComputePacketGeometry(IsHighSpeed(), streams ? *outChannels : 0, *outContainerBits, rate,
                                    endpoint != nullptr ? endpoint->bInterval : 1,
                                    endpoint != nullptr ? endpoint->wMaxPacketSize : 0);
  si->frameBytes = geometry->frameBytes;
  si->nominalPacketBytes = geometry->nominalPacketBytes;
  si->minPacketBytes = geometry->minPacketBytes;
  si->maxPacketBytes = geometry->maxPacketBytes;
  si->wholeFramesPerPacket = geometry->wholeFramesPerPacket;
  // The render walks step per microframe and count packets of G steps in every timing mode.
  if (render) renderPacketInterval = geometry->packetInterval;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                            ULONG rate, ULONG milliseconds, PULONG outChannels,
                                            PULONG outContainerBits, PULONG largestTransferBytes) {
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG chosenChannels = 0, container = 0;
  PacketGeometry geometry{};
  const NTSTATUS status =
      SelectAndMeasure(si, formatTag, channels, bits, rate, true, &chosenChannels, &container, &geometry);
  if (!NT_SUCCESS(status)) return status;
  // The rate is recorded only when the geometry has a frame size, so an idle selection stores
  // zero.
  si->rate = geometry.frameBytes != 0 ? rate : 0;
  // A new render format restarts the rate pattern at its first entry.
  if (si == renderInterface) patternIndex = 0;
  // When this interface and the render interface both have feedback pipes, the render side's
  // latest feedback is seeded with this direction's nominal value under the feedback lock.
  if (LoadPipe(si->feedbackPipe) != nullptr && renderInterface != nullptr &&
      LoadPipe(renderInterface->feedbackPipe) != nullptr) {
    const ULONG nominal = GetNominalFeedback(direction);
    QueuedLockHold guard(&renderInterface->feedbackLock);
    renderInterface->feedbackLatest = nominal;
  }
  if (outChannels != nullptr) *outChannels = chosenChannels;
  if (outContainerBits != nullptr) *outContainerBits = container;
  // E.g. 10 milliseconds at a capacity of 200 gives 2000.
  if (largestTransferBytes != nullptr) *largestTransferBytes = milliseconds * geometry.capacity;
  return STATUS_SUCCESS;
}

// This variant looks up no rate pattern and reports how far a transfer may stray from nominal,
// counted in whole frames.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                            ULONG rate, ULONG milliseconds, PULONG outChannels,
                                            PULONG outContainerBits, PULONG nominalTransferBytes,
                                            LONG* framesBelowNominal, LONG* framesAboveNominal,
                                            PULONG largestTransferBytes) {
  StreamingInterface* si = GetInterface(direction);
  if (si == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG chosenChannels = 0, container = 0;
  PacketGeometry geometry{};
  NTSTATUS status =
      SelectAndMeasure(si, formatTag, channels, bits, rate, false, &chosenChannels, &container, &geometry);
  if (!NT_SUCCESS(status)) return status;
  // perTransfer counts the packets in one transfer at this speed and packet interval.
  const ULONG perTransfer = milliseconds * PacketsPerMillisecond(IsHighSpeed(), geometry.packetInterval);
  const ULONG j = geometry.frameBytes;
  if (outChannels != nullptr) *outChannels = chosenChannels;
  if (outContainerBits != nullptr) *outContainerBits = container;
  if (nominalTransferBytes != nullptr) *nominalTransferBytes = geometry.nominalPacketBytes * perTransfer;
  if (largestTransferBytes != nullptr) *largestTransferBytes = milliseconds * geometry.capacity;
  LONG below = 0, above = 0;
  if (j != 0) {
    // E.g. a 4-byte frame, nominal 192, minimum 188, maximum 196 and 10 packets give below
    // -(4×10/4) = -10 and above 10 frames; the division truncates.
    below = -static_cast<LONG>((geometry.nominalPacketBytes - geometry.minPacketBytes) * perTransfer / j);
    above = static_cast<LONG>((geometry.maxPacketBytes - geometry.nominalPacketBytes) * perTransfer / j);
  } else if (channels != 0 && bits != 0 && rate != 0) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (framesBelowNominal != nullptr) *framesBelowNominal = below;
  if (framesAboveNominal != nullptr) *framesAboveNominal = above;
  return status;
}

}  // namespace drivers::iso
