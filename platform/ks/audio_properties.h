// Audio property sets and values that audio filters and their nodes answer.
#pragma once

#include "platform/km/nt_types.h"

inline constexpr GUID KSPROPSETID_Audio = {
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr ULONG KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;
inline constexpr ULONG KSPROPERTY_AUDIO_MUTE = 13;

// A volume level in 1/65536 dB that means silence.
inline constexpr LONG KSAUDIO_VOLUME_SILENCE = static_cast<LONG>(0x80000000u);

// Signal-processing modes a pin may offer.
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

// KSPROPERTY_AUDIO_POSITION on a pin: byte offsets into the cyclic buffer. Render: PlayOffset is the
// sample at the converter, WriteOffset the write position; capture: the record and read positions.
struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
using PKSAUDIO_POSITION = KSAUDIO_POSITION*;
static_assert(sizeof(KSAUDIO_POSITION) == 16);
