// Wave format records as the audio stack passes them (byte-packed, as Windows declares them).
#pragma once

#include "platform/km/nt_types.h"

inline constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
inline constexpr USHORT WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr USHORT WAVE_FORMAT_ALAW = 0x0006;
inline constexpr USHORT WAVE_FORMAT_MULAW = 0x0007;
inline constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  ULONG nAvgBytesPerSec;
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  USHORT cbSize;  // bytes of format-specific data that follow
};

struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    USHORT wValidBitsPerSample;
    USHORT wSamplesPerBlock;
    USHORT wReserved;
  } Samples;
  ULONG dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
using PWAVEFORMATEXTENSIBLE = WAVEFORMATEXTENSIBLE*;
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

// Extra bytes an extensible format carries after its WAVEFORMATEX.
inline constexpr USHORT WAVEFORMATEXTENSIBLE_EXTRA = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
