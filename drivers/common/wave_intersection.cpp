/*
 * Intersects a client's audio data range with the pin's own into a 104-byte result. The result is
 * the KSDATAFORMAT header copied from the pin's range, followed by a PCM WAVEFORMATEXTENSIBLE.
 * Channels, bits and rate are each bounded by the tighter of the two ranges and then handed to the
 * narrow callback. The result takes the highest bits and rate that are left.
 */
#include "drivers/common/wave_intersection.h"

#include "platform/km/wdm.h"

namespace {

constexpr ULONG kFrontLeftRight = 0x3;

template <typename T>
T Smaller(T a, T b) {
  return a < b ? a : b;
}
template <typename T>
T Larger(T a, T b) {
  return a > b ? a : b;
}

}  // namespace

NTSTATUS IntersectWaveRange(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                            PVOID resultantFormat, PULONG resultantFormatLength, NarrowWaveLimits narrow,
                            void* context, const WaveIntersectionDumps& dumps) {
  if (clientRange == nullptr || myRange == nullptr || resultantFormatLength == nullptr || narrow == nullptr)
    return STATUS_INVALID_PARAMETER;
  // A DirectSound specifier is refused outright here, so it gets STATUS_NOT_SUPPORTED rather than
  // the plain no match of the specifier test below.
  if (IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
  if (clientRange->FormatSize < kAudioRangeBytes ||
      !(IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)))
    return STATUS_NO_MATCH;
  // With no output buffer, the call is a size query that tells the caller the 104 bytes it needs.
  if (outputLength == 0 || resultantFormat == nullptr) {
    *resultantFormatLength = kWaveIntersectionBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < kWaveIntersectionBytes) return STATUS_BUFFER_TOO_SMALL;
  const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);
  // The result is never narrower than stereo, so a client range that allows only mono cannot
  // match.
  if (client->MaximumChannels < 2) return STATUS_NO_MATCH;

  auto* result = static_cast<UCHAR*>(resultantFormat);
  auto* header = reinterpret_cast<KSDATAFORMAT*>(result);
  auto* wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(result + sizeof(KSDATAFORMAT));
  RtlCopyMemory(header, myRange, sizeof(KSDATAFORMAT));
  header->FormatSize = kWaveIntersectionBytes;
  // The range's attribute list is not part of the result: a format flagged as carrying one would have
  // its reader look past the 104 bytes for it.
  header->Flags &= ~KSDATAFORMAT_ATTRIBUTES;
  wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;

  // A client allowing 8 channels and 16 to 32 bits, against a pin of 2 channels and 16 to 24 bits,
  // gives 2 channels, minimum 16 and maximum 24.
  WaveRangeLimits limits{
      Smaller(client->MaximumChannels, mine->MaximumChannels),
      Larger(client->MinimumBitsPerSample, mine->MinimumBitsPerSample),
      Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample),
      Larger(client->MinimumSampleFrequency, mine->MinimumSampleFrequency),
      Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency),
  };
  if (!NT_SUCCESS(narrow(context, pin, &limits))) return STATUS_NO_MATCH;
  // Narrowing may leave a bound's minimum above its maximum, which is an empty range.
  if (limits.maxRate < limits.minRate || limits.maxBits < limits.minBits) return STATUS_NO_MATCH;

  if (dumps.range != nullptr) {
    dumps.range(client);
    dumps.range(mine);
  }
  wave->Format.nChannels = static_cast<USHORT>(limits.channels);
  wave->Format.nSamplesPerSec = limits.maxRate;
  wave->Format.wBitsPerSample = static_cast<USHORT>(limits.maxBits);
  wave->Samples.wValidBitsPerSample = static_cast<USHORT>(limits.maxBits);
  // For 24 bits and 2 channels, this gives 48 / 8 = 6 bytes per frame, and at 48000 Hz the next
  // line gives 288000 bytes per second.
  wave->Format.nBlockAlign = static_cast<USHORT>(static_cast<USHORT>(limits.maxBits * limits.channels) / 8);
  wave->Format.nAvgBytesPerSec = limits.maxRate * wave->Format.nBlockAlign;
  wave->Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  // Only a two-channel result names its speakers; any wider count gets a mask of 0.
  wave->dwChannelMask = limits.channels == 2 ? kFrontLeftRight : 0;
  wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  header->SampleSize = wave->Format.nBlockAlign;
  if (dumps.wave != nullptr) dumps.wave(&wave->Format);
  *resultantFormatLength = kWaveIntersectionBytes;
  return STATUS_SUCCESS;
}
