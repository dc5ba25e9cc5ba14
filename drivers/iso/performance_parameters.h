// Transfer tuning of the isochronous engine: milliseconds per transfer and transfers in flight of each
// direction, read from the machine-wide performance key. Each adapter keeps its own copy, read at its
// Init, so one device's start never changes what another device runs with.
#pragma once

#include "drivers/iso/engine.h"
#include "platform/km/wdm.h"

namespace drivers::iso {

inline constexpr WCHAR kPerformanceKey[] = u"\\Registry\\Machine\\SOFTWARE\\ZOL\\Sample Device Performance";

// Longest render transfer and most transfers in flight a value may ask for.
inline constexpr ULONG kTuningLimit = 8;
// The render transfer of a render-only device: the render data reaches the device sooner.
inline constexpr ULONG kRenderOnlyMilliseconds = 4;

// Result bits of ReadPerformanceParameters (0: both values taken as read).
inline constexpr LONG kTuningKeyMissing = 1;
inline constexpr LONG kTuningFirstDefaulted = 2;
inline constexpr LONG kTuningFirstLimited = 4;
inline constexpr LONG kTuningSecondDefaulted = 8;
inline constexpr LONG kTuningSecondLimited = 16;

// One direction's pair ("param3"/"param4" for capture, "param1"/"param2" for render). Negative: the
// arguments were unusable (-1 a null output, -2 a default out of range) and nothing was written. A value
// that is not a REG_DWORD makes the whole query fail: both outputs then take their defaults.
LONG ReadPerformanceParameters(BOOLEAN capture, PULONG first, PULONG second, ULONG defaultFirst,
                               ULONG defaultSecond);

// Both directions with their defaults (8, 8, 1, 8), as an adapter's Init reads them (IsoTuning: engine.h).
IsoTuning ReadTransferTuning();

}  // namespace drivers::iso
