// The two sample-routine tables, indexed by SampleTableIndex(destination bytes, source bytes): one row per
// destination width 0 to 4, one column per source width 0 to 4.
#pragma once

#include "drivers/common/convert.h"

namespace drivers::bulk {

// Every entry a table does not list.
inline constexpr SampleRoutineEntry NoRoutine{NoSampleConversion, NoFrameConversion};

// clang-format off

// Device samples into ASIO client slots, and ASIO client slots into the render ring. The (2, 4) and (3, 4)
// entries let ASIO playback reach 16 and 24-bit devices: they keep the client sample's upper bytes
// instead of leaving the ring silent.
inline constexpr SampleRoutineEntry ClientConverterTable[SampleTableSize] = {
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, NoRoutine,
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, NoRoutine,
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, {ConvertS32ToS16, ConvertS32ToS16Frames},
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, {ConvertS32ToS24, ConvertS32ToS24Frames},
    NoRoutine, NoRoutine, {ConvertS16ToS32, ConvertS16ToS32Frames}, {ConvertS24ToS32, ConvertS24ToS32Frames}, {CopySamples, CopySamplesFrames},
};

// Windows render data added onto the render ring.
inline constexpr SampleRoutineEntry MixerTable[SampleTableSize] = {
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, NoRoutine,
    NoRoutine, NoRoutine, NoRoutine, NoRoutine, NoRoutine,
    NoRoutine, NoRoutine, {MixS16IntoS16, MixS16IntoS16Frames}, {MixS24IntoS16, MixS24IntoS16Frames}, {MixS32IntoS16, MixS32IntoS16Frames},
    NoRoutine, NoRoutine, {MixS16IntoS24, MixS16IntoS24Frames}, {MixS24IntoS24, MixS24IntoS24Frames}, {MixS32IntoS24, MixS32IntoS24Frames},
    NoRoutine, NoRoutine, {MixS16IntoS32, MixS16IntoS32Frames}, {MixS24IntoS32, MixS24IntoS32Frames}, {MixS32IntoS32, MixS32IntoS32Frames},
};

// clang-format on

inline const SampleRoutineEntry& ClientConverterFor(ULONG destinationBytesPerSample,
                                                    ULONG sourceBytesPerSample) {
  return ClientConverterTable[SampleTableIndex(destinationBytesPerSample, sourceBytesPerSample)];
}

inline const SampleRoutineEntry& MixerFor(ULONG destinationBytesPerSample, ULONG sourceBytesPerSample) {
  return MixerTable[SampleTableIndex(destinationBytesPerSample, sourceBytesPerSample)];
}

// For each of frameCount frames: the client converter table's routine for (destination bytes, source bytes)
// on min(destination channels, source channels) samples, then both pointers advance by their steps.
void ConvertFrames(PVOID destination, ULONG destinationChannels, ULONG destinationBytesPerSample,
                   ULONG destinationFrameStep, const void* source, ULONG sourceChannels,
                   ULONG sourceBytesPerSample, ULONG sourceFrameStep, ULONG frameCount);

// The same frame walk over the mixer table: the source is added onto the destination with saturation.
void MixFrames(PVOID destination, ULONG destinationChannels, ULONG destinationBytesPerSample,
               ULONG destinationFrameStep, const void* source, ULONG sourceChannels,
               ULONG sourceBytesPerSample, ULONG sourceFrameStep, ULONG frameCount);

}  // namespace drivers::bulk
