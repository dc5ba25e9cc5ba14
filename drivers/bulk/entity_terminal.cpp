// Input and output terminals: ids, clock and source links, controls and the connector state.
#include <cstdio>

#include "drivers/common/descriptor_iter.h"
#include "drivers/bulk/entities.h"
#include "drivers/bulk/usb_audio_device.h"

namespace {

// Fixed offsets of the terminal descriptors.
constexpr ULONG kTerminalType = 4;
constexpr ULONG kAssocTerminal = 6;
constexpr ULONG kInputClockV2 = 7;
constexpr ULONG kInputChannelsV1 = 7;
constexpr ULONG kInputChannelsV2 = 8;
constexpr ULONG kInputControlsV2 = 14;
constexpr ULONG kOutputSource = 7;
constexpr ULONG kOutputClockV2 = 8;
constexpr ULONG kOutputControlsV2 = 9;
// Controls bmControls describes: six for an input terminal, five for an output terminal.
constexpr ULONG kInputControlCount = 6;
constexpr ULONG kOutputControlCount = 5;
constexpr ULONG kConnectorControlIndex = 1;
constexpr USHORT kConnectorAnswerBytes = 6;  // the connector's cluster, bNrChannels first

}  // namespace

CUSBAudioTerminal::CUSBAudioTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner), clock(nullptr) {}

USHORT CUSBAudioTerminal::GetTerminalType() const {
  return descriptor != nullptr ? DescWord(descriptor, kTerminalType) : uac::kTerminalUsbUndefined;
}

UCHAR CUSBAudioTerminal::GetAssocTerminal() { return DescByte(descriptor, kAssocTerminal); }

bool CUSBAudioTerminal::ControlPresent(USHORT controls, ULONG index) {
  const ULONG field = (static_cast<ULONG>(controls) >> (2 * index)) & 3;
  return field == 1 || field == 3;  // 10 is not a valid setting
}

ULONG CUSBAudioTerminal::GetConnectorState() {
  if (!HasTerminalControl(kConnectorControlIndex)) return kNoEntity;
  UCHAR cluster[kConnectorAnswerBytes] = {};
  ULONG received = 0;
  const NTSTATUS status = ReadControl(uac::kRequestCur, uac::kTerminalConnectorControl, 0, cluster,
                                      kConnectorAnswerBytes, &received);
  if (!NT_SUCCESS(status) || received < 1) return kNoEntity;
  return cluster[0] != 0 ? 1 : 0;
}

NTSTATUS CUSBAudioTerminal::LinkClock() {
  clock = nullptr;
  if (!IsUac2()) return STATUS_SUCCESS;
  const ULONG id = GetClockSourceId();
  // Only a clock entity can answer as one; any other entity under that id is no clock.
  clock = AsClock(owner->FindEntity(static_cast<UCHAR>(id)));
  return clock != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// --- input terminal ---

CUSBAudioInputTerminal::CUSBAudioInputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioTerminal(descriptor, owner) {}

NTSTATUS CUSBAudioInputTerminal::Link() { return LinkClock(); }

void CUSBAudioInputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "IT(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioInputTerminal::GetSourceId(ULONG) { return kNoEntity; }

ULONG CUSBAudioInputTerminal::GetClockSourceId() {
  return IsUac2() ? DescByte(descriptor, kInputClockV2) : kNoEntity;
}

USHORT CUSBAudioInputTerminal::GetControls() { return IsUac2() ? DescWord(descriptor, kInputControlsV2) : 0; }

bool CUSBAudioInputTerminal::HasTerminalControl(ULONG index) {
  return index < kInputControlCount && ControlPresent(GetControls(), index);
}

UCHAR CUSBAudioInputTerminal::GetChannelCount() const {
  return DescByte(descriptor, IsUac2() ? kInputChannelsV2 : kInputChannelsV1);
}

// --- output terminal ---

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioTerminal(descriptor, owner), source(nullptr) {}

NTSTATUS CUSBAudioOutputTerminal::Link() {
  clock = nullptr;
  source = owner->FindEntity(DescByte(descriptor, kOutputSource));
  if (source == nullptr) return STATUS_NOT_SUPPORTED;
  const NTSTATUS status = LinkClock();
  if (!NT_SUCCESS(status)) source = nullptr;  // a failed link leaves nothing half resolved
  return status;
}

void CUSBAudioOutputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "OT(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioOutputTerminal::GetSourceId(ULONG) { return DescByte(descriptor, kOutputSource); }

ULONG CUSBAudioOutputTerminal::GetClockSourceId() {
  return IsUac2() ? DescByte(descriptor, kOutputClockV2) : kNoEntity;
}

USHORT CUSBAudioOutputTerminal::GetControls() {
  return IsUac2() ? DescWord(descriptor, kOutputControlsV2) : 0;
}

bool CUSBAudioOutputTerminal::HasTerminalControl(ULONG index) {
  return index < kOutputControlCount && ControlPresent(GetControls(), index);
}
