// Sample conversion and mixing between the device's frames, the ASIO client frames and the WaveRT buffer.
//
// Samples are little-endian two's complement of 2, 3 or 4 bytes. Each routine has a per-frame form
// (destination samples, source samples, count) and a block form that walks many frames with their own
// steps; both come from one table entry, so a caller picks the pair once and the block form keeps an
// indirect call per frame out of the streaming path.
//
// A width pair is resolved in three places, each for its own path:
// - drivers/bulk/convert_table.h: the bulk driver's client converter and mixer tables (5 x 5, by bytes);
// - drivers/iso/mixer_table.cpp: the isochronous render mixers (4 x 4, by bits; widening pairs only), which
//   take their routines from here;
// - drivers/common/capture_convert.cpp: captured device frames into Windows capture frames for both
//   drivers, byte by byte from a map of which device byte each Windows byte takes, since it also serves
//   8-bit unsigned samples and narrowing, which no routine here covers.
#pragma once

#include "platform/km/nt_types.h"

// count samples of one frame; the sample widths follow from the routine's table position.
using SampleRoutine = void (*)(void* destination, const void* source, ULONG count);

// frames frames of channels samples each; after every frame the destination moves by destinationStep
// bytes and the source by sourceStep bytes.
using FrameRoutine = void (*)(UCHAR* destination, ULONG destinationStep, const UCHAR* source,
                              ULONG sourceStep, ULONG channels, ULONG frames);

struct SampleRoutineEntry {
  SampleRoutine samples;
  FrameRoutine frames;
};

constexpr ULONG MaxSampleBytes = 4;
constexpr ULONG SampleTableSize = (MaxSampleBytes + 1) * (MaxSampleBytes + 1);

// Table index of (destination bytes, source bytes). A width the table does not cover selects entry 0,
// (0, 0), which does nothing in both tables: an unexpected format must never index past the table.
constexpr ULONG SampleTableIndex(ULONG destinationBytesPerSample, ULONG sourceBytesPerSample) {
  if (destinationBytesPerSample > MaxSampleBytes || sourceBytesPerSample > MaxSampleBytes) return 0;
  return destinationBytesPerSample * (MaxSampleBytes + 1) + sourceBytesPerSample;
}

// Every entry not listed in a table.
void NoSampleConversion(void* destination, const void* source, ULONG count);
void NoFrameConversion(UCHAR* destination, ULONG destinationStep, const UCHAR* source, ULONG sourceStep,
                       ULONG channels, ULONG frames);

// Converters: the destination is overwritten. A narrower destination keeps the source's upper bytes.
void ConvertS16ToS32(void* destination, const void* source, ULONG count);
void ConvertS24ToS32(void* destination, const void* source, ULONG count);
void CopySamples(void* destination, const void* source, ULONG count);
void ConvertS32ToS16(void* destination, const void* source, ULONG count);
void ConvertS32ToS24(void* destination, const void* source, ULONG count);

// Mixers: the source is added onto the destination, saturating at the destination's range.
void MixS16IntoS16(void* destination, const void* source, ULONG count);
void MixS24IntoS16(void* destination, const void* source, ULONG count);
void MixS32IntoS16(void* destination, const void* source, ULONG count);
void MixS16IntoS24(void* destination, const void* source, ULONG count);
void MixS24IntoS24(void* destination, const void* source, ULONG count);
void MixS32IntoS24(void* destination, const void* source, ULONG count);
void MixS16IntoS32(void* destination, const void* source, ULONG count);
void MixS24IntoS32(void* destination, const void* source, ULONG count);
void MixS32IntoS32(void* destination, const void* source, ULONG count);

// Block forms of the routines above.
void ConvertS16ToS32Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void ConvertS24ToS32Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void CopySamplesFrames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void ConvertS32ToS16Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void ConvertS32ToS24Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS16IntoS16Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS24IntoS16Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS32IntoS16Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS16IntoS24Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS24IntoS24Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS32IntoS24Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS16IntoS32Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS24IntoS32Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
void MixS32IntoS32Frames(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG);
