// The terminals, the feature and placeholder units of the isochronous driver; the entity base, the
// processing unit, the checked conversions and the matchers are the members both drivers share.
#include "drivers/iso/entities.h"

#include <cstdio>

#include "drivers/common/driver_trace.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/common/uac_entity_ops.h"
#include "drivers/iso/usb_audio_device.h"

// Once this driver's classes are complete.
#include "drivers/common/uac_entity_base_members.h"

namespace drivers::iso {

using namespace uac_fields;

// --- terminals ---

USHORT CUSBAudioTerminal::GetTerminalType() const {
  // Without a descriptor, the terminal reports the undefined USB terminal type.
  return descriptor != nullptr ? DescWord(descriptor, kTerminalType) : uac::kTerminalUsbUndefined;
}

ULONG CUSBAudioTerminal::GetConnectorState() { return uac_entity::ConnectorState(*this); }

// Clears the clock first, so a failed link leaves it null. Class 1.0 has no clock entities, so
// linking succeeds with no clock; class 2.0 fails with STATUS_NOT_SUPPORTED when the id names no
// clock.
NTSTATUS CUSBAudioTerminal::LinkClock() {
  clock = nullptr;
  if (!IsUac2()) return STATUS_SUCCESS;
  // Only a clock source or selector can answer as a clock: a placeholder or any other entity under that
  // id leaves the terminal without one.
  clock = AsClock(owner->FindEntity(static_cast<UCHAR>(GetClockSourceId())));
  return clock != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioInputTerminal::Link() { return LinkClock(); }
void CUSBAudioInputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "IT(%ld)", static_cast<long>(GetId()));
}
// Every index reports kNoEntity, because an input terminal has no source entity.
ULONG CUSBAudioInputTerminal::GetSourceId(ULONG) { return kNoEntity; }
// The true argument selects the input terminal's descriptor layout in the shared helpers; output
// terminals pass false.
ULONG CUSBAudioInputTerminal::GetClockSourceId() { return TerminalClockSourceId(descriptor, IsUac2(), true); }
USHORT CUSBAudioInputTerminal::GetControls() { return TerminalControls(descriptor, IsUac2(), true); }
bool CUSBAudioInputTerminal::HasTerminalControl(ULONG index) {
  return TerminalHasControl(descriptor, IsUac2(), true, index);
}

// The source is resolved first. If the clock fails to link, the source is cleared again, so a
// terminal is left with both links or with neither.
NTSTATUS CUSBAudioOutputTerminal::Link() {
  clock = nullptr;
  source = owner->FindEntity(DescByte(descriptor, kOutputSource));
  if (source == nullptr) return STATUS_NOT_SUPPORTED;
  const NTSTATUS status = LinkClock();
  if (!NT_SUCCESS(status)) source = nullptr;
  return status;
}
void CUSBAudioOutputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "OT(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioOutputTerminal::GetSourceId(ULONG) { return DescByte(descriptor, kOutputSource); }
ULONG CUSBAudioOutputTerminal::GetClockSourceId() {
  return TerminalClockSourceId(descriptor, IsUac2(), false);
}
USHORT CUSBAudioOutputTerminal::GetControls() { return TerminalControls(descriptor, IsUac2(), false); }
bool CUSBAudioOutputTerminal::HasTerminalControl(ULONG index) {
  return TerminalHasControl(descriptor, IsUac2(), false, index);
}

// --- units ---

NTSTATUS CUSBAudioFeatureUnit::Link() {
  // Fails when bSourceID names no entity in the owner's table.
  source = owner->FindEntity(DescByte(descriptor, kFeatureSource));
  return source != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
void CUSBAudioFeatureUnit::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Feature(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioFeatureUnit::GetSourceId(ULONG) { return DescByte(descriptor, kFeatureSource); }
// The count comes from the descriptor under class 1.0 or class 2.0 rules, as IsUac2 reports.
ULONG CUSBAudioFeatureUnit::GetChannelCount() const { return FeatureUnitChannelCount(descriptor, IsUac2()); }
bool CUSBAudioFeatureUnit::HasControl(ULONG channel, ULONG controlIndex, ULONG access) const {
  return FeatureUnitHasControl(descriptor, IsUac2(), channel, controlIndex, access);
}
bool CUSBAudioFeatureUnit::HasControlOnAnyChannel(ULONG controlIndex) const {
  return FeatureUnitHasControlOnAnyChannel(descriptor, IsUac2(), controlIndex);
}
bool CUSBAudioFeatureUnit::IsRequestValid(ULONG controlIndex, UCHAR request, ULONG length) const {
  return FeatureUnitRequestValid(IsUac2(), controlIndex, request, length);
}
NTSTATUS CUSBAudioFeatureUnit::SendRequest(UCHAR channel, ULONG controlIndex, UCHAR direction, UCHAR request,
                                           PVOID data, USHORT length) {
  // Passes this unit to the shared request code, which builds and sends the request.
  return uac_entity::FeatureRequest(*this, channel, controlIndex, direction, request, data, length);
}

// Succeeds without reading the descriptor, since there are no links to resolve.
NTSTATUS CUSBAudioDummyEntity::Link() { return STATUS_SUCCESS; }
void CUSBAudioDummyEntity::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Dummy(%ld)", static_cast<long>(GetId()));
}
// Reports kNoEntity for every index, just as an input terminal does.
ULONG CUSBAudioDummyEntity::GetSourceId(ULONG) { return kNoEntity; }

}  // namespace drivers::iso
