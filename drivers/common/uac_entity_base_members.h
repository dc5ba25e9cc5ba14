// The members of CUSBAudioEntity, the processing unit, the checked conversions and the entity matchers,
// alike in both drivers. Each driver's entities.cpp includes this once, after its CUSBAudioCL and entity
// classes are complete: they are defined against that driver's classes.
#pragma once

#include <concepts>
#include <cstdio>

#include "drivers/common/uac_entity_base.h"
#include "drivers/common/uac_entity_ops.h"

#ifndef ORVANE_DRIVER_NAMESPACE
#error "include the driver's driver_namespace.h first: this code is compiled in each driver's namespace"
#endif

namespace ORVANE_DRIVER_NAMESPACE {

// What the entities ask of the driver's CUSBAudioCL, their owner.
template <class Owner>
concept EntityOwner = requires(Owner& owner, UCHAR byte, USHORT length, PVOID data, PULONG received) {
  { owner.IsUac2() } -> std::same_as<bool>;
  { owner.SendClassRequest(byte, byte, byte, byte, byte, length, data, received) } -> std::same_as<NTSTATUS>;
  { owner.SendClassRequest(byte, byte, byte, byte, byte, length, data) } -> std::same_as<NTSTATUS>;
};
// Compilation stops here if this driver's CUSBAudioCL lacks IsUac2 or either SendClassRequest
// overload with those exact return types.
static_assert(EntityOwner<CUSBAudioCL>, "this driver's CUSBAudioCL cannot own the shared entity classes");

// Only the pointer is kept, not a copy, so the descriptor it points into must outlive the entity.
CUSBAudioEntity::CUSBAudioEntity(const UCHAR* descriptor, CUSBAudioCL* owner)
    : next(nullptr), descriptor(descriptor), owner(owner) {}

CUSBAudioEntity::~CUSBAudioEntity() = default;

void CUSBAudioEntity::DumpDescriptor() { uac_entity::DumpDescriptor(*this); }

// Byte 3 follows bLength, bDescriptorType and the subtype; it holds the entity's id.
UCHAR CUSBAudioEntity::GetId() { return descriptor[3]; }

// Asked of the owner on each call, so owner must be set before any class-dependent member runs.
bool CUSBAudioEntity::IsUac2() const { return owner->IsUac2(); }

// These forward to shared templates that address the request to this entity's id; GetControl also
// turns a short answer into STATUS_UNSUCCESSFUL.
NTSTATUS CUSBAudioEntity::ReadControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length,
                                      PULONG received) {
  return uac_entity::ReadControl(*this, request, control, channel, data, length, received);
}

NTSTATUS CUSBAudioEntity::GetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  return uac_entity::GetControl(*this, request, control, channel, data, length);
}

NTSTATUS CUSBAudioEntity::SetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  return uac_entity::SetControl(*this, request, control, channel, data, length);
}

// On a class 1.0 device this is always null, even for the subtypes that mean clock entities in
// class 2.0.
CUSBAudioClock* AsClock(CUSBAudioEntity* entity) { return uac_entity::AsClock<CUSBAudioClock>(entity); }

CUSBAudioTerminal* AsTerminal(CUSBAudioEntity* entity) {
  return uac_entity::AsTerminal<CUSBAudioTerminal>(entity);
}

CUSBAudioInputTerminal* AsInputTerminal(CUSBAudioEntity* entity) {
  return uac_entity::AsSubtype<CUSBAudioInputTerminal>(entity, uac::kAcInputTerminal);
}

CUSBAudioFeatureUnit* AsFeatureUnit(CUSBAudioEntity* entity) {
  return uac_entity::AsSubtype<CUSBAudioFeatureUnit>(entity, uac::kAcFeatureUnit);
}

// --- processing unit ---

NTSTATUS CUSBAudioProcessingUnit::Link() { return STATUS_NOT_IMPLEMENTED; }

void CUSBAudioProcessingUnit::GetName(char* buffer, SIZE_T size) {
  // For id 5 this writes "Processing(5)"; snprintf cuts the text to fit `size`.
  std::snprintf(buffer, size, "Processing(%ld)", static_cast<long>(GetId()));
}

// Reports no inputs for any index, so a walk of the graph stops at this unit.
ULONG CUSBAudioProcessingUnit::GetSourceId(ULONG) { return kNoEntity; }

// --- matchers ---

CUSBAudioEntity* CEntityMatcher::Next() {
  // Matches runs while current still points at the candidate; current then moves past it, so the
  // next call resumes after a hit and yields null at the list's end.
  return uac_entity::NextMatch(current, [this] { return Matches(); });
}

bool CTerminalMatcher::Matches() { return AsTerminal(current) != nullptr; }

bool CUnitMatcher::Matches() {
  // On class 2.0, subtypes 0x0A to 0x0C are excluded; on class 1.0 the same numbers count as
  // units.
  return uac_entity::IsUnitSubtype(current->GetSubtype(), AsTerminal(current) != nullptr, uac2);
}

}  // namespace ORVANE_DRIVER_NAMESPACE
