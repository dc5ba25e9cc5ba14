/*
 * Finds the class-specific AudioControl header directly after the interface descriptor, accepting
 * it only when its bLength suits its class version and its wTotalLength fits before the next
 * interface descriptor.
 */
#include "drivers/common/audio_control_header.h"

#include "drivers/common/driver_trace.h"

NTSTATUS FindAudioControlHeader(const DescriptorRange& configuration, const USB_INTERFACE_DESCRIPTOR* control,
                                const UCHAR** header, bool* uac2) {
  *header = nullptr;
  const UCHAR* controlStart = reinterpret_cast<const UCHAR*>(control);
  const UCHAR* found = configuration.Next(controlStart);
  // bLength of at least kVersionMinimum is checked before bcdADC is read, so the word at offset 3
  // lies inside the descriptor.
  if (found == nullptr || found[1] != uac::kCsInterface || found[0] < ac_header::kVersionMinimum ||
      found[2] != uac::kAcHeader)
    return STATUS_NOT_SUPPORTED;
  const bool version2 = DescWord(found, ac_header::kAdcVersion) == uac::kAdcVersion2;
  if (found[0] < (version2 ? ac_header::kMinimumV2 : ac_header::kMinimumV1)) return STATUS_NOT_SUPPORTED;
  const ULONG total = AudioControlTotalLength(found, version2);
  const UCHAR* nextInterface = configuration.StopAt(controlStart, USB_INTERFACE_DESCRIPTOR_TYPE);
  // For example, 40 bytes up to the next interface with a claimed wTotalLength of 64 fails here.
  if (static_cast<ULONG>(nextInterface - found) < total) {
    DriverTrace(TRACE_LEVEL_ERROR, "AudioControl header claims %u bytes", total);
    return STATUS_NOT_SUPPORTED;
  }
  *header = found;
  *uac2 = version2;
  return STATUS_SUCCESS;
}
