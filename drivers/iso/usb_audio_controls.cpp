// CUSBAudioCL of the isochronous driver: clock rate and stability, the maker's vendor requests, the
// class requests of the feature-unit controls and the DRM forwarding record.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/usb_audio_device.h"

namespace {

constexpr ULONG kMuteControl = 0;
constexpr ULONG kVolumeControl = 1;
constexpr USHORT kVolumeRangeBytes = 8;  // wNumSubRanges, then the first subrange

}  // namespace

bool CUSBAudioCL::IsClockStable(UCHAR direction) {
  if (!uac2) return true;
  const StreamingInterface* si = GetInterface(direction);
  // Without a linked clock there is nothing that could report the rate as valid.
  if (si == nullptr || si->terminal == nullptr || si->terminal->clock == nullptr) return false;
  return si->terminal->clock->IsValid();
}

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

NTSTATUS CUSBAudioCL::SetInterfaceMode(USHORT mode) {
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const NTSTATUS status = BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode, mode,
                                                si->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
    si->mode = mode;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::RestoreInterfaceMode() {
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const NTSTATUS status = BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode,
                                                si->mode, si->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

USHORT CUSBAudioCL::GetInterfaceMode() const {
  return streamingInterfaces != nullptr ? streamingInterfaces->mode : 0;
}

NTSTATUS CUSBAudioCL::SendTransferMode(USHORT transferMode) {
  return BuildControlRequest(uac::kVendorDeviceOut, uac::kVendorSetTransferMode, transferMode, 0, 0, nullptr);
}

NTSTATUS CUSBAudioCL::SendClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                                       UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer,
                                       PULONG bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  if (acInterface == nullptr) return STATUS_UNSUCCESSFUL;
  // Whatever the device leaves unanswered reads as zero, never as old stack or pool contents.
  if ((bmRequestType & uac::kDirectionGet) != 0 && buffer != nullptr && length != 0)
    RtlZeroMemory(buffer, length);
  return BuildControlRequest(bmRequestType, bRequest, static_cast<USHORT>(controlSelector << 8 | channel),
                             static_cast<USHORT>(entityId << 8 | acInterface->bInterfaceNumber), length,
                             buffer, bytesTransferred);
}

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioEntity* unit, UCHAR channel, PUCHAR value) {
  CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
  if (feature == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  return feature->SendRequest(channel, kMuteControl, uac::kDirectionGet, uac::kRequestCur, value, 1);
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioEntity* unit, UCHAR channel, UCHAR value) {
  CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
  if (feature == nullptr) return STATUS_INVALID_PARAMETER;
  return feature->SendRequest(channel, kMuteControl, 0, uac::kRequestCur, &value, 1);
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT* value) {
  CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
  if (feature == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR answer[2] = {};
  const NTSTATUS status =
      feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet, uac::kRequestCur, answer, 2);
  if (NT_SUCCESS(status)) *value = static_cast<SHORT>(ReadLe16(answer));
  return status;
}

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT value) {
  CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
  if (feature == nullptr) return STATUS_INVALID_PARAMETER;
  const auto bits = static_cast<USHORT>(value);
  UCHAR data[2] = {static_cast<UCHAR>(bits), static_cast<UCHAR>(bits >> 8)};
  return feature->SendRequest(channel, kVolumeControl, 0, uac::kRequestCur, data, 2);
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioEntity* unit, UCHAR channel, SHORT* minimum, SHORT* maximum,
                                     USHORT* resolution) {
  CUSBAudioFeatureUnit* feature = AsFeatureUnit(unit);
  if (feature == nullptr || minimum == nullptr || maximum == nullptr || resolution == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (uac2) {
    UCHAR answer[kVolumeRangeBytes] = {};
    const NTSTATUS status = feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet,
                                                 uac::kRequestRange, answer, kVolumeRangeBytes);
    if (!NT_SUCCESS(status)) return status;
    *minimum = static_cast<SHORT>(ReadLe16(answer + 2));
    *maximum = static_cast<SHORT>(ReadLe16(answer + 4));
    *resolution = ReadLe16(answer + 6);
    return status;
  }
  const UCHAR requests[3] = {uac::kGetMin & 0x7F, uac::kGetMax & 0x7F, uac::kGetRes & 0x7F};
  USHORT values[3] = {};
  for (ULONG i = 0; i < 3; ++i) {
    UCHAR answer[2] = {};
    const NTSTATUS status =
        feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet, requests[i], answer, 2);
    if (!NT_SUCCESS(status)) return status;
    values[i] = ReadLe16(answer);
  }
  *minimum = static_cast<SHORT>(values[0]);
  *maximum = static_cast<SHORT>(values[1]);
  *resolution = values[2];
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetPipeInfo(UCHAR direction, DRMFORWARD* forward) {
  const StreamingInterface* si = GetInterface(direction);
  PUSBD_PIPE_INFORMATION pipe = si != nullptr ? LoadPipe(si->pipe) : nullptr;
  if (pipe == nullptr || forward == nullptr) return STATUS_UNSUCCESSFUL;
  forward->Flags = 0;
  forward->DeviceObject = LowerDevice();
  forward->FileObject = nullptr;
  forward->Context = pipe->PipeHandle;
  return STATUS_SUCCESS;
}
