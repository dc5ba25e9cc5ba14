// CUSBAudioCL of the isochronous driver: clock rate and stability, the maker's vendor requests, the
// class requests of the feature-unit controls and the DRM forwarding record.
#include "drivers/common/driver_trace.h"
#include "drivers/common/usb_audio_ops.h"
#include "drivers/iso/usb_audio_device.h"

using Ops = UsbAudioOps<CUSBAudioCL>;

bool CUSBAudioCL::IsClockStable(UCHAR direction) { return Ops::IsClockStable(*this, direction); }

NTSTATUS CUSBAudioCL::SetClockRate(ULONG rate) {
  bool failed = false;
  for (StreamingInterface* si : {renderInterface, captureInterface}) {
    if (si == nullptr) continue;
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;  // class 1.0 has no clock entity to program
    if (uac2) {
      CUSBAudioClock* clock = si->terminal != nullptr ? si->terminal->clock : nullptr;
      status = clock != nullptr ? clock->SetFrequency(rate) : STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) failed = true;
  }
  currentRate = rate;
  return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SetInterfaceMode(USHORT mode) { return Ops::SetInterfaceMode(*this, mode); }

NTSTATUS CUSBAudioCL::RestoreInterfaceMode() {
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const NTSTATUS status = BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode,
                                                si->mode, si->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

USHORT CUSBAudioCL::GetInterfaceMode() const { return Ops::GetInterfaceMode(*this); }

NTSTATUS CUSBAudioCL::SendTransferMode(USHORT transferMode) {
  return Ops::SendTransferMode(*this, transferMode);
}

NTSTATUS CUSBAudioCL::SendClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                                       UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer,
                                       PULONG bytesTransferred) {
  return Ops::SendClassRequest(*this, bmRequestType, bRequest, controlSelector, channel, entityId, length,
                               buffer, bytesTransferred);
}

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioEntity* unit, UCHAR channel, PUCHAR value) {
  return Ops::GetMute(AsFeatureUnit(unit), channel, value);
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioEntity* unit, UCHAR channel, UCHAR value) {
  return Ops::SetMute(AsFeatureUnit(unit), channel, value);
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT* value) {
  return Ops::GetVolume(AsFeatureUnit(unit), channel, value);
}

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT value) {
  return Ops::SetVolume(AsFeatureUnit(unit), channel, value);
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioEntity* unit, UCHAR channel, SHORT* minimum, SHORT* maximum,
                                     USHORT* resolution) {
  return Ops::GetVolumeRange(*this, AsFeatureUnit(unit), channel, minimum, maximum, resolution);
}

NTSTATUS CUSBAudioCL::GetPipeInfo(UCHAR direction, DRMFORWARD* forward) {
  return Ops::GetPipeInfo(*this, direction, forward);
}
