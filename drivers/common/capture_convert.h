// Captured device frames into the frames a Windows capture stream asked for.
#pragma once

#include "platform/km/nt_types.h"

// `frames` frames, the device frames `deviceStep` bytes apart. Each Windows sample keeps the device
// sample's most significant bytes (zeros below them when the Windows sample is wider); 8-bit samples are
// unsigned; channels the device lacks are silent, device channels beyond the Windows ones are skipped.
void ConvertCaptureFrames(UCHAR* destination, ULONG channels, ULONG bytesPerSample, const UCHAR* source,
                          ULONG deviceChannels, ULONG deviceBytesPerSample, ULONG deviceStep, ULONG frames);
