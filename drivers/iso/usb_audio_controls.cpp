// CUSBAudioCL of the isochronous driver: clock rate and stability, the maker's vendor requests, the
// class requests of the feature-unit controls and the DRM forwarding record.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/usb_audio_device.h"

namespace drivers::iso {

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

NTSTATUS CUSBAudioCL::RestoreInterfaceMode() {
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const NTSTATUS status = BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode,
                                                si->mode, si->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace drivers::iso
