// The routines the property handlers of both drivers answer with: a basic-support answer for a property
// without members, the size check of a request's value and instance, and a pin's signal-processing modes.
#pragma once

#include "platform/km/wdm.h"
#include "platform/ks/audio_properties.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/pcfilter.h"
#include "platform/portcls/property_request.h"

// A request for the filter or a pin, not a node.
inline constexpr ULONG kNoNode = 0xFFFFFFFFu;
// "No value type" for PropertyBasicSupport.
inline constexpr ULONG kNoPropertyType = 0xFFFF;
// What the volume and mute nodes answer to.
inline constexpr ULONG kNodePropertyAccess =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Below 4 bytes: STATUS_BUFFER_TOO_SMALL (value size 0); 4 to 39: the access flags as one ULONG; 40 or
// more: a KSPROPERTY_DESCRIPTION of the value type `typeId` (none for kNoPropertyType) without members.
NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId);

// STATUS_SUCCESS only for a value of exactly `valueSize` bytes with a buffer and an instance of at least
// `instanceSize`. A request with value size 0 is a size query: it learns `valueSize` and gets
// STATUS_BUFFER_OVERFLOW. Every other failure leaves the value size 0.
NTSTATUS ValidatePropertySizes(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize);

// The signal-processing modes of pin `pin` (null: no such pin): raw alone, and none on a bridge pin. A
// `modes` array has room for `*count`; `*count` gets the number of modes, or the room asked for.
NTSTATUS PinSignalProcessingModes(const PCPIN_DESCRIPTOR* pin, GUID* modes, PULONG count);
