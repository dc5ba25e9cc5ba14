// Feature units: which controls each channel offers, and the mute and volume requests.
#include <cstdio>

#include "drivers/common/descriptor_iter.h"
#include "drivers/bulk/entities.h"
#include "drivers/bulk/usb_audio_device.h"

namespace {

constexpr ULONG kSource = 4;
constexpr ULONG kV1ControlSize = 5;
constexpr ULONG kV1Controls = 6;
constexpr ULONG kV1Fixed = 7;  // bytes outside bmaControls: header fields and iFeature
constexpr ULONG kV2Controls = 5;
constexpr ULONG kV2Fixed = 6;
constexpr ULONG kV2ControlBytes = 4;
constexpr ULONG kMaxChannelNumber = 255;  // channel numbers travel in one byte

constexpr ULONG kMuteControl = 0;
constexpr ULONG kVolumeControl = 1;

// Requests each control accepts, with the one data length that goes with each.
struct ControlRequestRow {
  ULONG controlIndex;
  bool version2;
  UCHAR request;
  ULONG length;
};
constexpr ControlRequestRow kControlRequests[] = {
    {kMuteControl, false, uac::kRequestCur, 1},      {kMuteControl, true, uac::kRequestCur, 1},
    {kVolumeControl, true, uac::kRequestCur, 2},     {kVolumeControl, true, uac::kRequestRange, 8},
    {kVolumeControl, false, uac::kRequestCur, 2},    {kVolumeControl, false, uac::kGetMin & 0x7F, 2},
    {kVolumeControl, false, uac::kGetMax & 0x7F, 2}, {kVolumeControl, false, uac::kGetRes & 0x7F, 2},
};

}  // namespace

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner), source(nullptr) {}

NTSTATUS CUSBAudioFeatureUnit::Link() {
  source = owner->FindEntity(DescByte(descriptor, kSource));
  return source != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

void CUSBAudioFeatureUnit::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Feature(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioFeatureUnit::GetSourceId(ULONG) { return DescByte(descriptor, kSource); }

ULONG CUSBAudioFeatureUnit::GetChannelCount() const {
  const ULONG length = descriptor[0];
  if (IsUac2()) return length >= kV2Fixed ? (length - kV2Fixed) / kV2ControlBytes : 0;
  const ULONG size = DescByte(descriptor, kV1ControlSize);
  if (size == 0 || length < kV1Fixed) return 0;
  return (length - kV1Fixed) / size;
}

bool CUSBAudioFeatureUnit::HasControl(ULONG channel, ULONG controlIndex, ULONG access) const {
  if (channel >= GetChannelCount()) return false;
  if (IsUac2()) {
    if (controlIndex >= 16) return false;  // 2 bits per control in 32 bits
    const ULONG bits = (access & 3) << (2 * controlIndex);
    if (bits == 0) return false;
    const ULONG controls = DescDword(descriptor, kV2Controls + kV2ControlBytes * channel);
    return (controls & bits) == bits;
  }
  const ULONG size = descriptor[kV1ControlSize];
  const ULONG used = size < 4 ? size : 4;
  if (controlIndex >= 8 * used) return false;
  const UCHAR* at = descriptor + kV1Controls + size * channel;
  ULONG controls = 0;
  for (ULONG i = 0; i < used; ++i) controls |= static_cast<ULONG>(at[i]) << (8 * i);
  return (controls >> controlIndex) & 1;
}

bool CUSBAudioFeatureUnit::HasControlOnAnyChannel(ULONG controlIndex) const {
  const ULONG channels = GetChannelCount();
  for (ULONG channel = 0; channel < channels && channel <= kMaxChannelNumber; ++channel)
    if (HasControl(channel, controlIndex, 1)) return true;
  return false;
}

bool CUSBAudioFeatureUnit::IsRequestValid(ULONG controlIndex, UCHAR request, ULONG length) const {
  const bool version2 = IsUac2();
  for (const ControlRequestRow& row : kControlRequests)
    if (row.controlIndex == controlIndex && row.version2 == version2 && row.request == request &&
        row.length == length)
      return true;
  return false;
}

NTSTATUS CUSBAudioFeatureUnit::SendRequest(UCHAR channel, ULONG controlIndex, UCHAR direction, UCHAR request,
                                           PVOID data, USHORT length) {
  const bool get = direction == uac::kDirectionGet;
  if (!IsRequestValid(controlIndex, request, length) || !HasControl(channel, controlIndex, get ? 1 : 2))
    return STATUS_NOT_SUPPORTED;
  const UCHAR bRequest = IsUac2() ? request : static_cast<UCHAR>(direction | request);
  const auto control = static_cast<UCHAR>(controlIndex + 1);
  return get ? GetControl(bRequest, control, channel, data, length)
             : SetControl(bRequest, control, channel, data, length);
}
