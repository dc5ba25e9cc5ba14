// The per-model device classes: CUSBAudioCL with fixed channel slots per bus speed.
#include "drivers/bulk/usb_model_audio.h"

#include "drivers/bulk/driver.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/usb_audio_device.h"

namespace drivers::bulk {

CUSBModelAudioCL::CUSBModelAudioCL(UsbAudioModel model) : model(model) {}

// Table rows win over the descriptors. Speed is checked super, then high, then full. At high
// speed, Model A gives 32 slots at 96000 and 16 at 192000. A model absent from the table falls
// back to the class-defined count.
ULONG CUSBModelAudioCL::GetFrameChannels(StreamingInterface* si, UCHAR alternateSetting) {
  for (const ModelFrameChannelsRow& row : kModelFrameChannels) {
    if (row.model != model) continue;
    if (IsSuperSpeed()) return row.superSpeed;
    if (IsHighSpeed()) return currentRate < kModelHighRate ? row.highSpeedLowRate : row.highSpeedHighRate;
    return row.fullSpeed;
  }
  return CUSBAudioCL::GetFrameChannels(si, alternateSetting);
}

CUSBAudioCL* NewUsbAudioDevice(UsbAudioModel model) {
  // Only Base gets the plain class; every other model gets the per-model variant.
  if (model == UsbAudioModel::Base) return new (gPoolType, kPoolTagDriver) CUSBAudioCL();
  return new (gPoolType, kPoolTagDriver) CUSBModelAudioCL(model);
}

}  // namespace drivers::bulk
