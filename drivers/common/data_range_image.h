// What both drivers offer Windows for a streaming format: the 88-byte audio data-range image and the
// attribute list that ends a pin's ranges on Windows 8.1 and later, the tables that turn USB Audio Class
// format descriptions into subformats and WAVE tags, and the streaming descriptors' field offsets.
#pragma once

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac.h"
#include "platform/km/nt_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/mmreg.h"

// The attribute list that follows the last data range of a pin on Windows 8.1 and later: one
// signal-processing-mode attribute. Static; every data-range array points at the same one.
extern KSATTRIBUTE_LIST gDataRangeAttributeList;

// True where the attribute list follows the ranges (Windows 8.1 and later).
bool DataRangeAttributesInUse();

// One audio data range as both drivers build it: WAVEFORMATEX specifier, one bit depth, a rate range.
// Zeroed first, padding too, since records are compared byte for byte.
KSDATARANGE_AUDIO MakeDataRangeRecord(const GUID& subformat, ULONG channels, ULONG bits, ULONG minimumRate,
                                      ULONG maximumRate);

// While no rate is set, Windows is offered rates up to this one only.
inline constexpr ULONG kUnsetRateLimit = 384000;

// Class 2.0 bmFormats bits: the first bit set (in this order) names the subformat of the entries.
struct FormatBitRow {
  ULONG bits;
  const GUID* subformat;
};
inline constexpr FormatBitRow kFormatBitSubformats[] = {
    {uac::kFormatPcm | uac::kFormatPcm8, &KSDATAFORMAT_SUBTYPE_PCM},
    {uac::kFormatIeeeFloat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
    {uac::kFormatAlaw, &KSDATAFORMAT_SUBTYPE_ALAW},
    {uac::kFormatMulaw, &KSDATAFORMAT_SUBTYPE_MULAW},
};

// Class 2.0 bmFormats bits and the WAVE format tag each one admits when matching a request.
struct FormatBitTagRow {
  ULONG bit;
  USHORT waveTag;
};
inline constexpr FormatBitTagRow kFormatBitTags[] = {
    {uac::kFormatPcm, WAVE_FORMAT_PCM},
    {uac::kFormatPcm8, WAVE_FORMAT_PCM},
    {uac::kFormatIeeeFloat, WAVE_FORMAT_IEEE_FLOAT},
    {uac::kFormatAlaw, WAVE_FORMAT_ALAW},
    {uac::kFormatMulaw, WAVE_FORMAT_MULAW},
};

// Class 1.0 wFormatTag values: the subformat of the entries and the WAVE tag a request must carry.
struct FormatTagRow {
  USHORT classTag;
  const GUID* subformat;
  USHORT waveTag;
};
inline constexpr FormatTagRow kFormatTags[] = {
    {uac::kTagPcm, &KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM},
    {uac::kTagPcm8, &KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM},
    {uac::kTagIeeeFloat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT},
    {uac::kTagAlaw, &KSDATAFORMAT_SUBTYPE_ALAW, WAVE_FORMAT_ALAW},
    {uac::kTagMulaw, &KSDATAFORMAT_SUBTYPE_MULAW, WAVE_FORMAT_MULAW},
};

// Offsets of the streaming descriptors' fields (standard class layouts) and the shortest descriptor the
// driver reads them from.
namespace as_offsets {
inline constexpr ULONG kTerminalLink = 3;
inline constexpr ULONG kV1FormatTag = 5;
inline constexpr ULONG kV1GeneralMinimum = 7;
inline constexpr ULONG kV2FormatType = 5;
inline constexpr ULONG kV2Formats = 6;
inline constexpr ULONG kV2Channels = 10;
inline constexpr ULONG kV2GeneralMinimum = 11;

inline constexpr ULONG kFormatTypeField = 3;
inline constexpr ULONG kV1Channels = 4;
inline constexpr ULONG kV1SubframeSize = 5;
inline constexpr ULONG kV1BitResolution = 6;
inline constexpr ULONG kV1FrequencyType = 7;
inline constexpr ULONG kV1Frequencies = 8;
inline constexpr ULONG kV1LowerFrequency = 8;
inline constexpr ULONG kV1UpperFrequency = 11;
inline constexpr ULONG kV1FormatTypeMinimum = 8;
inline constexpr ULONG kV1ContinuousMinimum = 14;
inline constexpr ULONG kV2SubslotSize = 4;
inline constexpr ULONG kV2BitResolution = 5;
inline constexpr ULONG kV2FormatTypeMinimum = 6;

inline constexpr ULONG kEpGeneralAttributes = 3;
inline constexpr ULONG kEpGeneralMinimum = 4;
inline constexpr ULONG kSynchAddress = 8;  // in a class 1.0 endpoint descriptor of 9 bytes
}  // namespace as_offsets

// The subformat of a class 2.0 bmFormats (the first known bit) or a class 1.0 wFormatTag; all zero when
// none is known.
inline constexpr GUID kNoSubformat = {};
const GUID& SubformatOfBits(ULONG formats);
const GUID& SubformatOfTag(USHORT classTag);

// Class 2.0: every format bit that is set admits only its own WAVE tag.
inline bool TagAllowedByBits(ULONG formats, USHORT waveTag) {
  for (const FormatBitTagRow& row : kFormatBitTags)
    if ((formats & row.bit) != 0 && row.waveTag != waveTag) return false;
  return true;
}

// Class 1.0: a known wFormatTag admits only its WAVE tag; an unknown one restricts nothing.
inline bool TagAllowedByClassTag(USHORT classTag, USHORT waveTag) {
  for (const FormatTagRow& row : kFormatTags)
    if (row.classTag == classTag) return row.waveTag == waveTag;
  return true;
}

// Rates a class 1.0 FORMAT_TYPE lists: bSamFreqType clamped to what bLength carries.
inline ULONG ListedRateCount(const UCHAR* formatType) {
  const ULONG listed = formatType[as_offsets::kV1FrequencyType];
  const ULONG room = (formatType[0] - as_offsets::kV1Frequencies) / uac::kV1FrequencyBytes;
  return listed < room ? listed : room;
}

inline ULONG ListedRate(const UCHAR* formatType, ULONG index) {
  return ReadLe24(formatType + as_offsets::kV1Frequencies + uac::kV1FrequencyBytes * index);
}

// Class 1.0: whether a data endpoint's EP_GENERAL gives it its own sampling-frequency control.
inline bool HasSamplingFrequencyControl(const UCHAR* csEndpoint) {
  return csEndpoint != nullptr &&
         (csEndpoint[as_offsets::kEpGeneralAttributes] & uac::kEndpointHasSamplingFrequency) != 0;
}
