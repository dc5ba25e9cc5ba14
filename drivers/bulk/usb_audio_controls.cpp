// CUSBAudioCL: clock and rate operations, the maker's vendor requests, the class requests of the clock and
// feature-unit controls, the rate queries over the format entries.
#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"

namespace {

constexpr ULONG kMuteControl = 0;
constexpr ULONG kVolumeControl = 1;
constexpr USHORT kVolumeRangeBytes =
    8;  // wNumSubRanges, then the first subrange's minimum, maximum, resolution

// The clock feeding a direction's terminal, capture first: what the device's rate is programmed through.
CUSBAudioClock* DeviceClock(StreamingInterface* capture, StreamingInterface* render) {
  StreamingInterface* si = capture != nullptr ? capture : render;
  if (si == nullptr || si->terminal == nullptr) return nullptr;
  return si->terminal->clock;
}

}  // namespace

bool CUSBAudioCL::IsClockStable(UCHAR direction) {
  if (!uac2) return true;
  const StreamingInterface* si = GetInterface(direction);
  // Without a linked clock there is nothing that could report the rate as valid.
  if (si == nullptr || si->terminal == nullptr || si->terminal->clock == nullptr) return false;
  return si->terminal->clock->IsValid();
}

NTSTATUS CUSBAudioCL::ApplySampleRate(bool force) {
  CUSBAudioClock* clock = DeviceClock(captureInterface, renderInterface);
  if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  return clock->SetFrequency(currentRate, force);
}

NTSTATUS CUSBAudioCL::SelectClockSource(UCHAR clockSourceId, bool force) {
  CUSBAudioClock* clock = DeviceClock(captureInterface, renderInterface);
  if (clock == nullptr || clock->GetSubtype() != uac::kAcClockSelector) return STATUS_UNSUCCESSFUL;
  return static_cast<CUSBAudioClockSelector*>(clock)->SelectSourceById(clockSourceId, force);
}

NTSTATUS CUSBAudioCL::GetRateRange(PULONG minimumRate, PULONG maximumRate) const {
  if (minimumRate == nullptr || maximumRate == nullptr) return STATUS_INVALID_PARAMETER;
  const StreamingInterface* si = renderInterface != nullptr ? renderInterface : captureInterface;
  if (si == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG low = 0xFFFFFFFFu;
  ULONG high = 0;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    const KSDATARANGE_AUDIO& record = FormatEntryOf(link)->record;
    if (record.MinimumSampleFrequency < low) low = record.MinimumSampleFrequency;
    if (record.MaximumSampleFrequency > high) high = record.MaximumSampleFrequency;
  }
  *minimumRate = low;
  *maximumRate = high;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetFormatLimitsAtRate(UCHAR direction, ULONG rate, PULONG channels, PULONG bits) const {
  const StreamingInterface* si = GetInterface(direction);
  if (si == nullptr || channels == nullptr || bits == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG mostChannels = 0;
  ULONG mostBits = 0;
  bool found = false;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    const KSDATARANGE_AUDIO& record = FormatEntryOf(link)->record;
    if (rate < record.MinimumSampleFrequency || rate > record.MaximumSampleFrequency) continue;
    found = true;
    if (record.MaximumChannels > mostChannels) mostChannels = record.MaximumChannels;
    if (record.MaximumBitsPerSample > mostBits) mostBits = record.MaximumBitsPerSample;
  }
  *channels = mostChannels;
  *bits = mostBits;
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::SetInterfaceMode(USHORT mode) {
  NTSTATUS status = STATUS_SUCCESS;
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    status = BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode, mode,
                                 si->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) {
      BlkTrace(TRACE_LEVEL_ERROR, "SetInterfaceMode(%u): interface %u refused 0x%08x", mode,
               si->interfaceNumber, status);
      return status;
    }
    si->mode = mode;
  }
  return status;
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
  ULONG received = 0;
  const NTSTATUS status = BuildControlRequest(
      bmRequestType, bRequest, static_cast<USHORT>(controlSelector << 8 | channel),
      static_cast<USHORT>(entityId << 8 | acInterface->bInterfaceNumber), length, buffer, &received);
  if (bytesTransferred != nullptr) *bytesTransferred = received;
  return status;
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
  // Class 1.0: MIN, MAX and RES one after another; the first failure ends it.
  const UCHAR requests[3] = {uac::kGetMin & 0x7F, uac::kGetMax & 0x7F, uac::kGetRes & 0x7F};
  USHORT values[3] = {};
  for (ULONG i = 0; i < 3; ++i) {
    UCHAR answer[2] = {};
    const NTSTATUS status =
        feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet, requests[i], answer, 2);
    if (!NT_SUCCESS(status)) return status;
    values[i] = ReadLe16(answer);
    if (i == 0) *minimum = static_cast<SHORT>(values[0]);
    if (i == 1) *maximum = static_cast<SHORT>(values[1]);
    if (i == 2) *resolution = values[2];
  }
  return STATUS_SUCCESS;
}
