// Audio kernel-streaming definitions: the audio data range and the GUIDs of formats, categories, node
// types and attributes that audio filters use.
#pragma once

#include "platform/ks/ks.h"
#include "platform/ks/mmreg.h"

// An audio data range: the generic range header, then the channel, bit-depth and sample-rate
// limits the range advertises.
struct KSDATARANGE_AUDIO {
  // Kept first, so a pointer to this record also reads as its KSDATARANGE header.
  KSDATARANGE DataRange;
  // Starts at offset 64, right after the header. The five ULONGs end at byte 84.
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
// KSDATARANGE's alignas(8) makes this struct 8-aligned. A size counted by hand as 84 therefore
// disagrees with sizeof.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "84 bytes of fields, padded by the 8-byte alignment");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64);
// 64 + 4 × 4 = 80: the sample-rate maximum is the fifth field after the header.
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);

// The WAVE subformat GUIDs share one tail; Data1 is the format tag.
constexpr GUID KsWaveSubformat(ULONG tag) {
  // Only Data1 varies, so PCM, float, A-law and mu-law built from this helper share Data2 through
  // Data4.
  return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// Carries the same Data2 to Data4 tail as the WAVE subformats, but is written out in full instead
// of being built with KsWaveSubformat.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = KsWaveSubformat(0x0001);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = KsWaveSubformat(0x0003);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ALAW = KsWaveSubformat(0x0006);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MULAW = KsWaveSubformat(0x0007);
// Does not use the shared WAVE tail, so it is written out in full.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
// Names the KSDATAFORMAT_WAVEFORMATEX layout, with the wave format at offset 64.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Names the KSDATAFORMAT_DSOUND layout, where the wave format sits a further 8 bytes in, at offset
// 72.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = {
    0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
// The type and subtype wildcards are copies of the specifier wildcard. All three compare equal, so
// a match cannot tell which field it came from.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = KSDATAFORMAT_SPECIFIER_WILDCARD;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = KSDATAFORMAT_SPECIFIER_WILDCARD;

// Data formats as pins are created with them and intersections produce them. Both records follow the
// 8-byte-aligned header directly, so the wave format starts at offset 64.
struct KSDATAFORMAT_WAVEFORMATEX {
  // The header is 64 bytes and 8-aligned, so no padding comes between it and the wave format.
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
using PKSDATAFORMAT_WAVEFORMATEX = KSDATAFORMAT_WAVEFORMATEX*;
// KsCreatePin copies FormatSize bytes starting at this header, so the wave format must sit at
// offset 64, where a client placed it.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);

// Same layout as the record above, but with the extensible wave format after the header.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
using PKSDATAFORMAT_WAVEFORMATEXTENSIBLE = KSDATAFORMAT_WAVEFORMATEXTENSIBLE*;
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64);
// The size an intersection result with an extensible format needs.
inline constexpr ULONG KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
// 64 bytes of header plus 40 of extensible wave format give 104.
static_assert(KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE == 104);

// The DirectSound form: 8 bytes of buffer description before the wave format.
#pragma pack(push, 1)
struct KSDSOUND_BUFFERDESC {
  // pack(1) keeps the wave format directly after Flags and Control, with no padding added for its
  // alignment.
  ULONG Flags;
  ULONG Control;
  WAVEFORMATEX WaveFormatEx;
};
#pragma pack(pop)
using PKSDSOUND_BUFFERDESC = KSDSOUND_BUFFERDESC*;
static_assert(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 8);

// The buffer description follows the 64-byte header, so the wave format lands at 64 + 8 = 72.
struct KSDATAFORMAT_DSOUND {
  KSDATAFORMAT DataFormat;
  KSDSOUND_BUFFERDESC BufferDesc;
};
using PKSDATAFORMAT_DSOUND = KSDATAFORMAT_DSOUND*;
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc) == 64);

inline constexpr GUID KSCATEGORY_AUDIO = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// RENDER and CAPTURE differ only in the last hex digit of Data1, so a slip there swaps the
// direction without any error.
inline constexpr GUID KSCATEGORY_RENDER = {
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_REALTIME = {
    0xEB115FFC, 0x10C8, 0x4964, {0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F}};

// Signal-processing mode attribute that audio data ranges carry on Windows 8.1 and later.
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};

// Node types. The C55x family shares one tail.
constexpr GUID KsAudioNodeType(ULONG data1, USHORT data2) {
  // The caller supplies Data1 and Data2. Data3 is always 0x11D0 and the eight tail bytes are
  // fixed.
  return {data1, data2, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
}
// Helper-built node types pass their Data2 (0xC554 to 0xC559) with Data1. Types whose Data3 or
// tail differ are written out in full.
inline constexpr GUID KSNODETYPE_DAC = KsAudioNodeType(0x507AE360, 0xC554);
inline constexpr GUID KSNODETYPE_ADC = KsAudioNodeType(0x4D837FE0, 0xC555);
inline constexpr GUID KSNODETYPE_SRC = KsAudioNodeType(0x9DB7B9E0, 0xC555);
inline constexpr GUID KSNODETYPE_SUPERMIX = KsAudioNodeType(0xE573ADC0, 0xC555);
inline constexpr GUID KSNODETYPE_MUX = KsAudioNodeType(0x2CEAF780, 0xC556);
inline constexpr GUID KSNODETYPE_DEMUX = {
    0xC0EB67D4, 0xE807, 0x11D0, {0x95, 0x8A, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSNODETYPE_SUM = KsAudioNodeType(0xDA441A60, 0xC556);
inline constexpr GUID KSNODETYPE_MUTE = KsAudioNodeType(0x02B223C0, 0xC557);
inline constexpr GUID KSNODETYPE_VOLUME = KsAudioNodeType(0x3A5ACC00, 0xC557);
inline constexpr GUID KSNODETYPE_TONE = KsAudioNodeType(0x7607E580, 0xC557);
inline constexpr GUID KSNODETYPE_EQUALIZER = KsAudioNodeType(0x9D41B4A0, 0xC557);
inline constexpr GUID KSNODETYPE_AGC = KsAudioNodeType(0xE88C9BA0, 0xC557);
inline constexpr GUID KSNODETYPE_NOISE_SUPPRESS = {
    0xE07F903F, 0x62FD, 0x4E60, {0x8C, 0xDD, 0xDE, 0xA7, 0x23, 0x66, 0x65, 0xB5}};
inline constexpr GUID KSNODETYPE_DELAY = KsAudioNodeType(0x144981E0, 0xC558);
inline constexpr GUID KSNODETYPE_LOUDNESS = KsAudioNodeType(0x41887440, 0xC558);
inline constexpr GUID KSNODETYPE_PROLOGIC_DECODER = KsAudioNodeType(0x831C2C80, 0xC558);
inline constexpr GUID KSNODETYPE_STEREO_WIDE = KsAudioNodeType(0xA9E69800, 0xC558);
inline constexpr GUID KSNODETYPE_REVERB = KsAudioNodeType(0xEF0328E0, 0xC558);
inline constexpr GUID KSNODETYPE_CHORUS = KsAudioNodeType(0x20173F20, 0xC559);
inline constexpr GUID KSNODETYPE_3D_EFFECTS = KsAudioNodeType(0x55515860, 0xC559);
inline constexpr GUID KSNODETYPE_PARAMETRIC_EQUALIZER = {
    0x19BB3A6A, 0xCE2B, 0x4442, {0x87, 0xEC, 0x67, 0x27, 0xC3, 0xCA, 0xB8, 0x32}};
inline constexpr GUID KSNODETYPE_UPDOWN_MIX = {
    0xB7EDC5CF, 0x7B63, 0x4EE2, {0xA1, 0x00, 0x29, 0xEE, 0x2C, 0xB6, 0xB2, 0xDE}};
inline constexpr GUID KSNODETYPE_DYN_RANGE_COMPRESSOR = {
    0x08C8A6A8, 0x601F, 0x4AF8, {0x87, 0x93, 0xD9, 0x05, 0xFF, 0x4C, 0xA9, 0x7D}};
inline constexpr GUID KSNODETYPE_ACOUSTIC_ECHO_CANCEL = KsAudioNodeType(0xBF963D80, 0xC559);
inline constexpr GUID KSNODETYPE_MICROPHONE_ARRAY_PROCESSOR = {
    0x830A44F2, 0xA32D, 0x476B, {0xBE, 0x97, 0x42, 0x84, 0x56, 0x73, 0xB3, 0x5A}};
inline constexpr GUID KSNODETYPE_DEV_SPECIFIC = KsAudioNodeType(0x941C7AC0, 0xC559);
inline constexpr GUID KSNODETYPE_SURROUND_ENCODER = {
    0x8074C5B2, 0x3C66, 0x11D2, {0xB4, 0x5A, 0x30, 0x78, 0x30, 0x2C, 0x20, 0x30}};
inline constexpr GUID KSNODETYPE_PEAKMETER = {
    0xA085651E, 0x5F0D, 0x4B36, {0xA8, 0x69, 0xD1, 0x95, 0xD6, 0xAB, 0x4B, 0x9E}};

// Node types of USB terminal types: Data1 runs with the terminal type from 0xDFF219E0, the rest is shared
// (0x0201, a microphone, gives {DFF21BE1-F70F-11D0-B917-00A0C9223196}).
constexpr GUID KsUsbTerminalNodeType(USHORT terminalType) {
  // Unsigned 32-bit addition. The largest terminal type, 0xFFFF, gives 0xDFF319DF, so it cannot
  // overflow.
  return {0xDFF219E0u + terminalType, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}
// 0x0201 gives Data1 0xDFF21BE1, 0x0301 gives 0xDFF21CE1 and 0x0302 gives 0xDFF21CE2.
inline constexpr GUID KSNODETYPE_MICROPHONE = KsUsbTerminalNodeType(0x0201);
inline constexpr GUID KSNODETYPE_SPEAKER = KsUsbTerminalNodeType(0x0301);
inline constexpr GUID KSNODETYPE_HEADPHONES = KsUsbTerminalNodeType(0x0302);
// Checks the helper's arithmetic at compile time, so a change to its base value breaks the build.
static_assert(KSNODETYPE_MICROPHONE.Data1 == 0xDFF21BE1u);
