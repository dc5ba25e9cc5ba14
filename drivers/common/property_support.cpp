/*
 * Answers the size-dependent parts of property requests for both drivers' handlers.
 * PropertyBasicSupport chooses its answer by the caller's buffer size. ValidatePropertySizes gates
 * get and set handlers before they read Instance or Value. PinSignalProcessingModes reports raw as
 * the single mode of a non-bridge pin. Each routine writes the size or count it produced back to
 * the caller, who returns the status as given.
 */
#include "drivers/common/property_support.h"

namespace {

// Basic-support answer sizes.
constexpr ULONG kAccessFlagsBytes = sizeof(ULONG);
constexpr ULONG kDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION);

}  // namespace

NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->ValueSize < kAccessFlagsBytes) {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->Value == nullptr) {
    request->ValueSize = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // Four to 39 bytes, since a description takes 40, receive only the access flags.
  if (request->ValueSize < kDescriptionBytes) {
    RtlCopyMemory(request->Value, &accessFlags, kAccessFlagsBytes);
    request->ValueSize = kAccessFlagsBytes;
    return STATUS_SUCCESS;
  }
  KSPROPERTY_DESCRIPTION description;
  RtlZeroMemory(&description, sizeof(description));
  description.AccessFlags = accessFlags;
  description.DescriptionSize = kDescriptionBytes;
  // With kNoPropertyType the type set stays zeroed.
  if (typeId != kNoPropertyType) {
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = typeId;
  }
  RtlCopyMemory(request->Value, &description, kDescriptionBytes);
  request->ValueSize = kDescriptionBytes;
  return STATUS_SUCCESS;
}

NTSTATUS ValidatePropertySizes(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (valueSize == 0) {
    request->ValueSize = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // A size query: the caller learns the exact value size to send.
  if (request->ValueSize == 0) {
    request->ValueSize = valueSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < valueSize || request->InstanceSize < instanceSize ||
      (instanceSize != 0 && request->Instance == nullptr)) {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Exact size only: a LONG property given an 8-byte value gets STATUS_UNSUCCESSFUL with size 0.
  if (request->ValueSize == valueSize && request->Value != nullptr) return STATUS_SUCCESS;
  request->ValueSize = 0;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS PinSignalProcessingModes(const PCPIN_DESCRIPTOR* pin, GUID* modes, PULONG count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  if (pin == nullptr) {
    *count = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pin->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
    *count = 0;
    return STATUS_NOT_SUPPORTED;
  }
  // Without an array only the count is reported.
  if (modes != nullptr) {
    // An array with no room is answered with the room for one mode.
    if (*count == 0) {
      *count = 1;
      return STATUS_BUFFER_TOO_SMALL;
    }
    modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
  }
  *count = 1;
  return STATUS_SUCCESS;
}
