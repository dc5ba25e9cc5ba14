// The entity base, terminals, feature, processing and placeholder units, the checked conversions and the
// matchers of the isochronous driver.
#include "drivers/iso/entities.h"

#include <cstdio>

#include "drivers/common/driver_trace.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/iso/usb_audio_device.h"

using namespace uac_fields;

CUSBAudioEntity::CUSBAudioEntity(const UCHAR* descriptor, CUSBAudioCL* owner)
    : next(nullptr), descriptor(descriptor), owner(owner) {}

CUSBAudioEntity::~CUSBAudioEntity() = default;

void CUSBAudioEntity::DumpDescriptor() {
  DriverTrace(TRACE_LEVEL_VERBOSE,
              "entity: bLength %u bDescriptorType 0x%02x bDescriptorSubtype 0x%02x id %u", descriptor[0],
              descriptor[1], descriptor[2], descriptor[3]);
}

UCHAR CUSBAudioEntity::GetId() { return descriptor[3]; }

bool CUSBAudioEntity::IsUac2() const { return owner->IsUac2(); }

NTSTATUS CUSBAudioEntity::ReadControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length,
                                      PULONG received) {
  return owner->SendClassRequest(uac::kGetInterface, request, control, channel, GetId(), length, data,
                                 received);
}

NTSTATUS CUSBAudioEntity::GetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  ULONG received = 0;
  NTSTATUS status = ReadControl(request, control, channel, data, length, &received);
  // A current value is exactly as long as its control: a short answer is no value.
  if (NT_SUCCESS(status) && received != length) status = STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS CUSBAudioEntity::SetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  return owner->SendClassRequest(uac::kSetInterface, request, control, channel, GetId(), length, data);
}

CUSBAudioClock* AsClock(CUSBAudioEntity* entity) {
  if (entity == nullptr || !entity->IsUac2()) return nullptr;
  const UCHAR subtype = entity->GetSubtype();
  return (subtype == uac::kAcClockSource || subtype == uac::kAcClockSelector)
             ? static_cast<CUSBAudioClock*>(entity)
             : nullptr;
}

CUSBAudioTerminal* AsTerminal(CUSBAudioEntity* entity) {
  if (entity == nullptr) return nullptr;
  const UCHAR subtype = entity->GetSubtype();
  return (subtype == uac::kAcInputTerminal || subtype == uac::kAcOutputTerminal)
             ? static_cast<CUSBAudioTerminal*>(entity)
             : nullptr;
}

CUSBAudioInputTerminal* AsInputTerminal(CUSBAudioEntity* entity) {
  return (entity != nullptr && entity->GetSubtype() == uac::kAcInputTerminal)
             ? static_cast<CUSBAudioInputTerminal*>(entity)
             : nullptr;
}

CUSBAudioFeatureUnit* AsFeatureUnit(CUSBAudioEntity* entity) {
  return (entity != nullptr && entity->GetSubtype() == uac::kAcFeatureUnit)
             ? static_cast<CUSBAudioFeatureUnit*>(entity)
             : nullptr;
}

// --- terminals ---

USHORT CUSBAudioTerminal::GetTerminalType() const {
  return descriptor != nullptr ? DescWord(descriptor, kTerminalType) : uac::kTerminalUsbUndefined;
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
  // Only a clock source or selector can answer as a clock: a placeholder or any other entity under that
  // id leaves the terminal without one.
  clock = AsClock(owner->FindEntity(static_cast<UCHAR>(GetClockSourceId())));
  return clock != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioInputTerminal::Link() { return LinkClock(); }
void CUSBAudioInputTerminal::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "IT(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioInputTerminal::GetSourceId(ULONG) { return kNoEntity; }
ULONG CUSBAudioInputTerminal::GetClockSourceId() { return TerminalClockSourceId(descriptor, IsUac2(), true); }
USHORT CUSBAudioInputTerminal::GetControls() { return TerminalControls(descriptor, IsUac2(), true); }
bool CUSBAudioInputTerminal::HasTerminalControl(ULONG index) {
  return TerminalHasControl(descriptor, IsUac2(), true, index);
}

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
  source = owner->FindEntity(DescByte(descriptor, kFeatureSource));
  return source != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
void CUSBAudioFeatureUnit::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Feature(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioFeatureUnit::GetSourceId(ULONG) { return DescByte(descriptor, kFeatureSource); }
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
  const bool get = direction == uac::kDirectionGet;
  if (!IsRequestValid(controlIndex, request, length) || !HasControl(channel, controlIndex, get ? 1 : 2))
    return STATUS_NOT_SUPPORTED;
  const UCHAR bRequest = IsUac2() ? request : static_cast<UCHAR>(direction | request);
  const auto control = static_cast<UCHAR>(controlIndex + 1);
  return get ? GetControl(bRequest, control, channel, data, length)
             : SetControl(bRequest, control, channel, data, length);
}

NTSTATUS CUSBAudioProcessingUnit::Link() { return STATUS_NOT_IMPLEMENTED; }
void CUSBAudioProcessingUnit::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Processing(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioProcessingUnit::GetSourceId(ULONG) { return kNoEntity; }

NTSTATUS CUSBAudioDummyEntity::Link() { return STATUS_SUCCESS; }
void CUSBAudioDummyEntity::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Dummy(%ld)", static_cast<long>(GetId()));
}
ULONG CUSBAudioDummyEntity::GetSourceId(ULONG) { return kNoEntity; }

// --- matchers ---

CUSBAudioEntity* CEntityMatcher::Next() {
  while (current != nullptr) {
    CUSBAudioEntity* candidate = current;
    const bool matches = Matches();
    current = candidate->next;
    if (matches) return candidate;
  }
  return nullptr;
}

bool CTerminalMatcher::Matches() { return AsTerminal(current) != nullptr; }

bool CUnitMatcher::Matches() {
  if (AsTerminal(current) != nullptr) return false;
  const UCHAR subtype = current->GetSubtype();
  return !(uac2 && subtype >= uac::kAcClockSource && subtype <= uac::kAcClockMultiplier);
}
