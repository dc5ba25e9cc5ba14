// Input and output terminals: ids, clock and source links, controls and the connector state.
#include <cstdio>

#include "drivers/bulk/entities.h"
#include "drivers/bulk/usb_audio_device.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/common/uac_entity_ops.h"

namespace drivers::bulk {

using namespace uac_fields;

// clock stays null until LinkClock resolves it.
CUSBAudioTerminal::CUSBAudioTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner), clock(nullptr) {}

USHORT CUSBAudioTerminal::GetTerminalType() const {
  // Without a descriptor the terminal reports the undefined USB terminal type instead of reading
  // through null.
  return descriptor != nullptr ? DescWord(descriptor, kTerminalType) : uac::kTerminalUsbUndefined;
}

UCHAR CUSBAudioTerminal::GetAssocTerminal() { return DescByte(descriptor, kAssocTerminal); }

ULONG CUSBAudioTerminal::GetConnectorState() { return uac_entity::ConnectorState(*this); }

NTSTATUS CUSBAudioTerminal::LinkClock() {
  // Cleared first so that a UAC1 terminal or a failed lookup never keeps a clock from an earlier
  // link.
  clock = nullptr;
  // UAC1 terminals name no clock source, so their link succeeds with clock left null.
  if (!IsUac2()) return STATUS_SUCCESS;
  const ULONG id = GetClockSourceId();
  // Only a clock entity can answer as one; any other entity under that id is no clock.
  clock = AsClock(owner->FindEntity(static_cast<UCHAR>(id)));
  return clock != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// --- input terminal ---

CUSBAudioInputTerminal::CUSBAudioInputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioTerminal(descriptor, owner) {}

// An input terminal starts a path and has no source entity, so its link is only the clock.
NTSTATUS CUSBAudioInputTerminal::Link() { return LinkClock(); }

void CUSBAudioInputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "IT(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioInputTerminal::GetSourceId(ULONG) { return kNoEntity; }

ULONG CUSBAudioInputTerminal::GetClockSourceId() {
  // true selects the input-terminal layout; the output terminal's methods pass false.
  return uac_fields::TerminalClockSourceId(descriptor, IsUac2(), true);
}

USHORT CUSBAudioInputTerminal::GetControls() {
  return uac_fields::TerminalControls(descriptor, IsUac2(), true);
}

bool CUSBAudioInputTerminal::HasTerminalControl(ULONG index) {
  return uac_fields::TerminalHasControl(descriptor, IsUac2(), true, index);
}

UCHAR CUSBAudioInputTerminal::GetChannelCount() const {
  // The channel count sits at different offsets in UAC1 and UAC2 input terminal descriptors.
  return DescByte(descriptor, IsUac2() ? kInputChannelsV2 : kInputChannelsV1);
}

// --- output terminal ---

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioTerminal(descriptor, owner), source(nullptr) {}

NTSTATUS CUSBAudioOutputTerminal::Link() {
  // Cleared before the source lookup, so a missing source also leaves no clock from a previous
  // link.
  clock = nullptr;
  source = owner->FindEntity(DescByte(descriptor, kOutputSource));
  if (source == nullptr) return STATUS_NOT_SUPPORTED;
  // The source is resolved first. If the clock then fails, the line below clears source too, and
  // LinkClock has already left clock null.
  const NTSTATUS status = LinkClock();
  if (!NT_SUCCESS(status)) source = nullptr;  // a failed link leaves nothing half resolved
  return status;
}

void CUSBAudioOutputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "OT(%ld)", static_cast<long>(GetId()));
}

// As with the feature unit there is one input, so the index is ignored.
ULONG CUSBAudioOutputTerminal::GetSourceId(ULONG) { return DescByte(descriptor, kOutputSource); }

ULONG CUSBAudioOutputTerminal::GetClockSourceId() {
  return uac_fields::TerminalClockSourceId(descriptor, IsUac2(), false);
}

USHORT CUSBAudioOutputTerminal::GetControls() {
  return uac_fields::TerminalControls(descriptor, IsUac2(), false);
}

bool CUSBAudioOutputTerminal::HasTerminalControl(ULONG index) {
  return uac_fields::TerminalHasControl(descriptor, IsUac2(), false, index);
}

}  // namespace drivers::bulk
