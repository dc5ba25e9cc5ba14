#include "drivers/common/capture_convert.h"

#include "platform/km/rtl_memory.h"

void ConvertCaptureFrames(UCHAR* destination, ULONG channels, ULONG bytesPerSample, const UCHAR* source,
                          ULONG deviceChannels, ULONG deviceBytesPerSample, ULONG deviceStep, ULONG frames) {
  const ULONG o = bytesPerSample;
  const ULONG c = deviceBytesPerSample;
  if (o == 0 || o > 4) return;
  if (o == c && channels == deviceChannels && deviceStep == channels * o) {
    // The same frames back to back: one copy.
    RtlCopyMemory(destination, source, static_cast<SIZE_T>(frames) * deviceStep);
    return;
  }
  if (o == c && channels <= deviceChannels) {
    for (ULONG f = 0; f < frames; ++f, destination += channels * o, source += deviceStep)
      RtlCopyMemory(destination, source, channels * o);
    return;
  }
  // Which device byte each byte of a Windows sample takes: the Windows sample keeps the device sample's most
  // significant bytes, and a wider Windows sample gets zeros below them.
  LONG map[4];
  for (ULONG k = 0; k < o; ++k)
    map[k] = o <= c ? static_cast<LONG>(c - o + k) : (k >= o - c ? static_cast<LONG>(k - (o - c)) : -1);
  const UCHAR flip = (o == 1) != (c == 1) ? 0x80 : 0;  // unsigned 8-bit against signed samples
  const UCHAR silence = o == 1 ? 0x80 : 0;
  for (ULONG f = 0; f < frames; ++f, source += deviceStep) {
    for (ULONG i = 0; i < channels; ++i, destination += o) {
      if (i >= deviceChannels) {
        RtlFillMemory(destination, o, silence);
        continue;
      }
      const UCHAR* sample = source + i * c;
      for (ULONG k = 0; k < o; ++k)
        destination[k] = map[k] < 0 ? 0 : static_cast<UCHAR>(sample[map[k]] ^ flip);
    }
  }
}
