/*
 * Reads class 1.0 and 2.0 feature unit descriptors: how many bmaControls entries they carry,
 * whether a channel has a control with the wanted access, and whether a request code and data
 * length is one the control accepts. The channel count bounds every bitmap read, and the request
 * check is an exact match on control, version, request and length.
 */
#include "drivers/common/uac_entity_fields.h"

namespace uac_fields {
namespace {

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
// Class 1.0 rows keep GET_MIN, GET_MAX and GET_RES without the direction bit, because
// FeatureRequest checks the bare code and only afterwards ors the direction in.
constexpr ControlRequestRow kControlRequests[] = {
    {kMuteControl, false, uac::kRequestCur, 1},      {kMuteControl, true, uac::kRequestCur, 1},
    {kVolumeControl, true, uac::kRequestCur, 2},     {kVolumeControl, true, uac::kRequestRange, 8},
    {kVolumeControl, false, uac::kRequestCur, 2},    {kVolumeControl, false, uac::kGetMin & 0x7F, 2},
    {kVolumeControl, false, uac::kGetMax & 0x7F, 2}, {kVolumeControl, false, uac::kGetRes & 0x7F, 2},
};

}  // namespace

ULONG FeatureUnitChannelCount(const UCHAR* d, bool uac2) {
  const ULONG length = d[0];
  // Class 2.0 entries are four bytes each: bLength 14 gives (14 - 6) / 4 = 2 entries, master and
  // one channel.
  if (uac2) return length >= kV2Fixed ? (length - kV2Fixed) / kV2ControlBytes : 0;
  const ULONG size = DescByte(d, kV1ControlSize);
  // A bControlSize of 0 would divide by zero, so it yields no channels. For example, bLength 13
  // with size 2 gives (13 - 7) / 2 = 3.
  if (size == 0 || length < kV1Fixed) return 0;
  return (length - kV1Fixed) / size;
}

bool FeatureUnitHasControl(const UCHAR* d, bool uac2, ULONG channel, ULONG controlIndex, ULONG access) {
  if (channel >= FeatureUnitChannelCount(d, uac2)) return false;
  if (uac2) {
    if (controlIndex >= 16) return false;  // 2 bits per control in 32 bits
    // Control index 1 with access 3 gives mask 0xC, and both bits must be set. Access 0 gives an
    // empty mask and is refused.
    const ULONG bits = (access & 3) << (2 * controlIndex);
    if (bits == 0) return false;
    const ULONG controls = DescDword(d, kV2Controls + kV2ControlBytes * channel);
    return (controls & bits) == bits;
  }
  const ULONG size = d[kV1ControlSize];
  // At most four bytes of each entry are read, least significant first, so controls past bit 31
  // always report absent.
  const ULONG used = size < 4 ? size : 4;
  if (controlIndex >= 8 * used) return false;
  const UCHAR* at = d + kV1Controls + size * channel;
  ULONG controls = 0;
  for (ULONG i = 0; i < used; ++i) controls |= static_cast<ULONG>(at[i]) << (8 * i);
  return (controls >> controlIndex) & 1;
}

bool FeatureUnitHasControlOnAnyChannel(const UCHAR* d, bool uac2, ULONG controlIndex) {
  const ULONG channels = FeatureUnitChannelCount(d, uac2);
  // Access 1 only tests presence on class 1.0, where access is ignored; the loop stops after 256
  // entries, the most a one-byte channel number can name.
  for (ULONG channel = 0; channel < channels && channel <= kMaxChannelNumber; ++channel)
    if (FeatureUnitHasControl(d, uac2, channel, controlIndex, 1)) return true;
  return false;
}

bool FeatureUnitRequestValid(bool uac2, ULONG controlIndex, UCHAR request, ULONG length) {
  for (const ControlRequestRow& row : kControlRequests)
    if (row.controlIndex == controlIndex && row.version2 == uac2 && row.request == request &&
        row.length == length)
      return true;
  return false;
}

}  // namespace uac_fields
