/*
 * Picks the per-model adapter's device frame size from the bus speed and, at high speed, the
 * current rate; any other speed gets the full-speed size.
 */
#include "drivers/bulk/model_adapter.h"

#include "drivers/bulk/margin.h"
#include "drivers/bulk/usb_model_audio.h"

namespace drivers::bulk {

STDMETHODIMP_(ULONG) CUSBModelAudioAdapter::GetFrameBytes(UCHAR) {
  ULONG busSpeed = kBusSpeedOther;
  GetBusSpeed(&busSpeed);
  if (busSpeed == kBusSpeedSuper) return kModelFrameBytesSuper;
  if (busSpeed == kBusSpeedHigh)
    return currentRate < kModelHighRate ? kModelFrameBytesHighLowRate : kModelFrameBytesHighHighRate;
  return kModelFrameBytesFull;
}

}  // namespace drivers::bulk
