// Data-range intersection of a wave filter's streaming pin, as both drivers' WaveRT miniports answer it:
// the client's audio range against the pin's own, narrowed by the device, into one KSDATAFORMAT followed
// by a stereo-or-wider WAVEFORMATEXTENSIBLE at the highest rate and width both allow.
#pragma once

#include <cstddef>

#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/mmreg.h"

// A KSDATAFORMAT header followed by a WAVEFORMATEXTENSIBLE: what an intersection produces.
inline constexpr ULONG kWaveIntersectionBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
static_assert(kWaveIntersectionBytes == 104);
// The fields of a KSDATARANGE_AUDIO, without the padding its 8-byte alignment adds.
inline constexpr ULONG kAudioRangeBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);
static_assert(kAudioRangeBytes == 84);

// The limits both ranges allow, which the device then narrows.
struct WaveRangeLimits {
  ULONG channels;
  ULONG minBits;
  ULONG maxBits;
  ULONG minRate;
  ULONG maxRate;
};

// Trace dumps of the two ranges and of the result; either may be null.
struct WaveIntersectionDumps {
  void (*range)(const KSDATARANGE_AUDIO* range);
  void (*wave)(const WAVEFORMATEX* wave);
};

// The device's narrowing of the limits for `pin`; a failure is no match.
using NarrowWaveLimits = NTSTATUS (*)(void* context, ULONG pin, WaveRangeLimits* limits);

// Only an audio range with a wave-format (or any) specifier and all of its fields is read: anything
// shorter would be read past its end, and gets no match.
NTSTATUS IntersectWaveRange(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                            PVOID resultantFormat, PULONG resultantFormatLength, NarrowWaveLimits narrow,
                            void* context, const WaveIntersectionDumps& dumps);

// A miniport's DataRangeIntersection: `Narrow`, a member of the miniport's adapter taking a pin and
// pointers to its channels, minimum and maximum bits, minimum and maximum rate, narrows the ranges.
template <auto Narrow, typename Adapter>
NTSTATUS IntersectAdapterWaveRange(Adapter* adapter, ULONG pin, PKSDATARANGE clientRange,
                                   PKSDATARANGE myRange, ULONG outputLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength, const WaveIntersectionDumps& dumps) {
  const NarrowWaveLimits narrow = [](void* context, ULONG pinId, WaveRangeLimits* limits) {
    return (static_cast<Adapter*>(context)->*Narrow)(pinId, &limits->channels, &limits->minBits,
                                                     &limits->maxBits, &limits->minRate, &limits->maxRate);
  };
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  return IntersectWaveRange(pin, clientRange, myRange, outputLength, resultantFormat, resultantFormatLength,
                            narrow, adapter, dumps);
}
