// The entity base, the checked conversions, the processing unit and the entity matchers.
#include "drivers/bulk/entities.h"

#include <cstdio>

#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"

CUSBAudioEntity::CUSBAudioEntity(const UCHAR* descriptor, CUSBAudioCL* owner)
    : next(nullptr), descriptor(descriptor), owner(owner) {}

CUSBAudioEntity::~CUSBAudioEntity() = default;

void CUSBAudioEntity::DumpDescriptor() {
  BlkTrace(TRACE_LEVEL_VERBOSE, "entity: bLength %u bDescriptorType 0x%02x bDescriptorSubtype 0x%02x id %u",
           descriptor[0], descriptor[1], descriptor[2], descriptor[3]);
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
  if (NT_SUCCESS(status) && received < length) status = STATUS_UNSUCCESSFUL;  // a short answer is no value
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

// --- processing unit ---

CUSBAudioProcessingUnit::CUSBAudioProcessingUnit(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner) {}

NTSTATUS CUSBAudioProcessingUnit::Link() { return STATUS_NOT_IMPLEMENTED; }

void CUSBAudioProcessingUnit::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "Processing(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioProcessingUnit::GetSourceId(ULONG) { return kNoEntity; }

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
