// The real-time audio property set of a WaveRT pin: the cyclic buffer the client shares with the
// miniport, its notification events, the hardware latency and the position and clock registers.
#pragma once

#include "platform/ks/ks.h"

using BOOL = std::int32_t;

inline constexpr GUID KSPROPSETID_RtAudio = {
    0xA855A48C, 0x2F78, 0x4729, {0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF}};
enum KSPROPERTY_RTAUDIO : ULONG {
  KSPROPERTY_RTAUDIO_GETPOSITIONFUNCTION = 0,
  KSPROPERTY_RTAUDIO_BUFFER = 1,
  KSPROPERTY_RTAUDIO_HWLATENCY = 2,
  KSPROPERTY_RTAUDIO_POSITIONREGISTER = 3,
  KSPROPERTY_RTAUDIO_CLOCKREGISTER = 4,
  KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION = 5,
  KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT = 6,
  KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT = 7,
  KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT = 8,
  KSPROPERTY_RTAUDIO_PACKETCOUNT = 9,
  KSPROPERTY_RTAUDIO_PRESENTATION_POSITION = 10,
  KSPROPERTY_RTAUDIO_GETREADPACKET = 11,
  KSPROPERTY_RTAUDIO_SETWRITEPACKET = 12,
};

// RTAUDIO_BUFFER request: where the client would like the buffer (a hint) and how big.
struct KSRTAUDIO_BUFFER_PROPERTY {
  KSPROPERTY Property;
  PVOID BaseAddress;
  ULONG RequestedBufferSize;
};
using PKSRTAUDIO_BUFFER_PROPERTY = KSRTAUDIO_BUFFER_PROPERTY*;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY) == 40);

// RTAUDIO_BUFFER_WITH_NOTIFICATION request: as above, with the notifications per buffer pass (1 or 2).
struct KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION {
  KSPROPERTY Property;
  PVOID BaseAddress;
  ULONG RequestedBufferSize;
  ULONG NotificationCount;
};
using PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION = KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION*;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) == 40);

// The answer to either buffer request: the buffer as mapped for the client, and its size.
struct KSRTAUDIO_BUFFER {
  PVOID BufferAddress;
  ULONG ActualBufferSize;
  BOOL CallMemoryBarrier;  // TRUE only for a write-combined buffer
};
using PKSRTAUDIO_BUFFER = KSRTAUDIO_BUFFER*;
static_assert(sizeof(KSRTAUDIO_BUFFER) == 16);

// Hardware delay: FifoSize in bytes, the two delays in 100 ns units.
struct KSRTAUDIO_HWLATENCY {
  ULONG FifoSize;
  ULONG ChipsetDelay;
  ULONG CodecDelay;
};
using PKSRTAUDIO_HWLATENCY = KSRTAUDIO_HWLATENCY*;
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12);

// POSITIONREGISTER / CLOCKREGISTER request and answer.
struct KSRTAUDIO_HWREGISTER_PROPERTY {
  KSPROPERTY Property;
  PVOID BaseAddress;
};
using PKSRTAUDIO_HWREGISTER_PROPERTY = KSRTAUDIO_HWREGISTER_PROPERTY*;
static_assert(sizeof(KSRTAUDIO_HWREGISTER_PROPERTY) == 32);

struct KSRTAUDIO_HWREGISTER {
  PVOID Register;
  ULONG Width;  // 32 or 64 bits
  ULONGLONG Numerator;
  ULONGLONG Denominator;
  ULONG Accuracy;
};
using PKSRTAUDIO_HWREGISTER = KSRTAUDIO_HWREGISTER*;
static_assert(sizeof(KSRTAUDIO_HWREGISTER) == 40);

// REGISTER / UNREGISTER_NOTIFICATION_EVENT request: the client's event handle.
struct KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY {
  KSPROPERTY Property;
  HANDLE NotificationEvent;
};
using PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY = KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY*;
static_assert(sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) == 32);
