// The frame walks over the bulk driver's two sample-routine tables.
#include "drivers/bulk/convert_table.h"

namespace drivers::bulk {

namespace {

// The frame walk both tables share. It returns without touching either buffer when a pointer is
// null or there are no frames, and it hands the entry's frame routine the whole run in one call.
void WalkFrames(const SampleRoutineEntry& entry, PVOID destination, ULONG destinationChannels,
                ULONG destinationFrameStep, const void* source, ULONG sourceChannels, ULONG sourceFrameStep,
                ULONG frameCount) {
  if (destination == nullptr || source == nullptr || frameCount == 0) return;
  // Only the channels both sides have are processed. For example, with 2 destination channels and
  // 4 source channels, 2 samples per frame are handled. Any further destination channels keep what
  // they held.
  const ULONG channels = destinationChannels < sourceChannels ? destinationChannels : sourceChannels;
  if (channels == 0) return;
  entry.frames(static_cast<UCHAR*>(destination), destinationFrameStep, static_cast<const UCHAR*>(source),
               sourceFrameStep, channels, frameCount);
}

}  // namespace

// Width pairs the client table does not list resolve to NoRoutine.
void ConvertFrames(PVOID destination, ULONG destinationChannels, ULONG destinationBytesPerSample,
                   ULONG destinationFrameStep, const void* source, ULONG sourceChannels,
                   ULONG sourceBytesPerSample, ULONG sourceFrameStep, ULONG frameCount) {
  WalkFrames(ClientConverterFor(destinationBytesPerSample, sourceBytesPerSample), destination,
             destinationChannels, destinationFrameStep, source, sourceChannels, sourceFrameStep, frameCount);
}

// Mixing reaches every 2, 3 and 4-byte pair, as the mixer table lists all nine.
void MixFrames(PVOID destination, ULONG destinationChannels, ULONG destinationBytesPerSample,
               ULONG destinationFrameStep, const void* source, ULONG sourceChannels,
               ULONG sourceBytesPerSample, ULONG sourceFrameStep, ULONG frameCount) {
  WalkFrames(MixerFor(destinationBytesPerSample, sourceBytesPerSample), destination, destinationChannels,
             destinationFrameStep, source, sourceChannels, sourceFrameStep, frameCount);
}

}  // namespace drivers::bulk
