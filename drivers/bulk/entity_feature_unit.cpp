// Feature units: which controls each channel offers, and the mute and volume requests.
#include <cstdio>

#include "drivers/bulk/entities.h"
#include "drivers/bulk/usb_audio_device.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/common/uac_entity_ops.h"

namespace drivers::bulk {

namespace {

// Descriptor field holding the id of the entity feeding this unit; Link resolves it and
// GetSourceId returns it raw.
constexpr ULONG kSource = uac_fields::kFeatureSource;

}  // namespace

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner), source(nullptr) {}

NTSTATUS CUSBAudioFeatureUnit::Link() {
  // If no entity of the owner answers to this id, source stays null and the link fails with
  // STATUS_NOT_SUPPORTED.
  source = owner->FindEntity(DescByte(descriptor, kSource));
  return source != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

void CUSBAudioFeatureUnit::GetName(char* buffer, SIZE_T size) {
  // Id 5 gives "Feature(5)"; snprintf cuts the name to size.
  std::snprintf(buffer, size, "Feature(%ld)", static_cast<long>(GetId()));
}

// A feature unit has one input, so the index argument is ignored and every index gives the same
// id.
ULONG CUSBAudioFeatureUnit::GetSourceId(ULONG) { return DescByte(descriptor, kSource); }

ULONG CUSBAudioFeatureUnit::GetChannelCount() const {
  // UAC1 and UAC2 lay out the per-channel control fields differently, so the version picks the
  // parsing.
  return uac_fields::FeatureUnitChannelCount(descriptor, IsUac2());
}

bool CUSBAudioFeatureUnit::HasControl(ULONG channel, ULONG controlIndex, ULONG access) const {
  return uac_fields::FeatureUnitHasControl(descriptor, IsUac2(), channel, controlIndex, access);
}

bool CUSBAudioFeatureUnit::HasControlOnAnyChannel(ULONG controlIndex) const {
  return uac_fields::FeatureUnitHasControlOnAnyChannel(descriptor, IsUac2(), controlIndex);
}

bool CUSBAudioFeatureUnit::IsRequestValid(ULONG controlIndex, UCHAR request, ULONG length) const {
  // Checks only the version, control, request and length; the descriptor is not read here.
  return uac_fields::FeatureUnitRequestValid(IsUac2(), controlIndex, request, length);
}

NTSTATUS CUSBAudioFeatureUnit::SendRequest(UCHAR channel, ULONG controlIndex, UCHAR direction, UCHAR request,
                                           PVOID data, USHORT length) {
  return uac_entity::FeatureRequest(*this, channel, controlIndex, direction, request, data, length);
}

}  // namespace drivers::bulk
