// The class-specific HEADER of an AudioControl interface, as both drivers find and check it: it must
// follow the interface descriptor directly, be long enough for its class version, and claim no more
// bytes (wTotalLength) than its interface holds.
#pragma once

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac.h"

namespace ac_header {
inline constexpr ULONG kAdcVersion = 3;
inline constexpr ULONG kTotalV1 = 5;
inline constexpr ULONG kTotalV2 = 6;
inline constexpr ULONG kMinimumV1 = 7;
inline constexpr ULONG kMinimumV2 = 8;
inline constexpr ULONG kVersionMinimum = 5;
}  // namespace ac_header

// wTotalLength of a header already found by FindAudioControlHeader.
inline ULONG AudioControlTotalLength(const UCHAR* header, bool uac2) {
  return DescWord(header, uac2 ? ac_header::kTotalV2 : ac_header::kTotalV1);
}

// The header of the AudioControl interface `control` and its class version (bcdADC 0x0200: class 2.0,
// any other value class 1.0); STATUS_NOT_SUPPORTED when it is missing, short or claims too much.
NTSTATUS FindAudioControlHeader(const DescriptorRange& configuration, const USB_INTERFACE_DESCRIPTOR* control,
                                const UCHAR** header, bool* uac2);
