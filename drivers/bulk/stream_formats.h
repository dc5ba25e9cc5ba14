// Stream-format records and the tables that turn USB Audio Class format descriptions into them.
#pragma once

#include "drivers/common/uac.h"
#include "platform/km/nt_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/mmreg.h"

// One streaming format of the device with its lowest and highest rate, as the private channel reports it:
// the 88-byte image of an audio data range.
using StreamFormatRecord = KSDATARANGE_AUDIO;
static_assert(sizeof(StreamFormatRecord) == 88);

// A format-list entry: the record image, then the link of the list it is on.
struct FormatEntry {
  KSDATARANGE_AUDIO record;
  LIST_ENTRY link;
};

inline FormatEntry* FormatEntryOf(LIST_ENTRY* link) { return CONTAINING_RECORD(link, FormatEntry, link); }
inline const FormatEntry* FormatEntryOf(const LIST_ENTRY* link) {
  return FormatEntryOf(const_cast<LIST_ENTRY*>(link));
}

// A device may describe more formats than anyone could use (a clock range stepping by 1 Hz): an interface
// keeps at most this many entries, and considers at most kMaxFormatCandidates before it stops looking.
inline constexpr ULONG kMaxFormatEntries = 512;
inline constexpr ULONG kMaxFormatCandidates = 8192;

// The attribute list that follows the last data range of a pin on Windows 8.1 and later: one
// signal-processing-mode attribute. Static; every data-range array points at the same one.
extern KSATTRIBUTE_LIST gDataRangeAttributeList;

// What happened to one candidate entry.
enum class FormatAdd { Added, Duplicate, NoPool };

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
