// The descriptors of an AudioStreaming interface's alternate settings as both drivers record them, and
// the one parse that finds them: the data and feedback endpoints by the class version's rules, the
// AS_GENERAL and FORMAT_TYPE descriptors and the data endpoint's EP_GENERAL.
#pragma once

#include "drivers/common/data_range_image.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/uac.h"

// Descriptors of one alternate setting, all pointing into the cached configuration descriptor; null when
// absent.
struct AltSettingDescriptors {
  const USB_INTERFACE_DESCRIPTOR* interfaceDescriptor;
  const USB_ENDPOINT_DESCRIPTOR* dataEndpoint;
  const UCHAR* asGeneral;   // AS_GENERAL, long enough for every field read from it
  const UCHAR* formatType;  // FORMAT_TYPE, long enough for every fixed field read from it
  const UCHAR* csEndpoint;  // EP_GENERAL following dataEndpoint
  const USB_ENDPOINT_DESCRIPTOR* feedbackEndpoint;
};

// The alternate settings of the interface `match` names (number, class and subclass set): settings 0 and 1
// and every further one up to the first gap. `isInput` is the direction of setting 1's first endpoint.
// `device` answers IsEndpointIntervalSupported. On success `*alts` is a pool block the caller frees.
template <class Device>
NTSTATUS ParseAlternateSettings(const Device& device, const DescriptorRange& configuration, InterfaceMatch match,
                                bool uac2, AltSettingDescriptors** outAlts, ULONG* outCount, UCHAR* isInput);

namespace streaming_detail {

inline constexpr ULONG kMaxAlternateSettings = 256;  // bAlternateSetting is one byte

inline bool IsCsDescriptor(const UCHAR* d, UCHAR type, UCHAR subtype) {
  return d[1] == type && d[0] >= 3 && d[2] == subtype;
}

}  // namespace streaming_detail

template <class Device>
NTSTATUS ParseAlternateSettings(const Device& device, const DescriptorRange& configuration, InterfaceMatch match,
                                bool uac2, AltSettingDescriptors** outAlts, ULONG* outCount, UCHAR* isInput) {
  using streaming_detail::IsCsDescriptor;
  using streaming_detail::kMaxAlternateSettings;
  match.alternateSetting = 1;
  const USB_INTERFACE_DESCRIPTOR* first = FindInterface(configuration, match);
  if (first == nullptr || first->bNumEndpoints == 0) return STATUS_NOT_SUPPORTED;
  const USB_ENDPOINT_DESCRIPTOR* firstEndpoint = nullptr;
  for (const UCHAR* d : InterfaceRegion(configuration, first)) {
    firstEndpoint = AsEndpoint(d);
    if (firstEndpoint != nullptr) break;
  }
  if (firstEndpoint == nullptr) return STATUS_NOT_SUPPORTED;
  *isInput = USB_ENDPOINT_DIRECTION_IN(firstEndpoint->bEndpointAddress) ? 1 : 0;

  ULONG count = 2;
  for (;; ++count) {
    if (count >= kMaxAlternateSettings) break;
    match.alternateSetting = static_cast<LONG>(count);
    if (FindInterface(configuration, match) == nullptr) break;
  }

  auto* alts = static_cast<AltSettingDescriptors*>(
      ExAllocatePoolWithTag(gPoolType, sizeof(AltSettingDescriptors) * count, kPoolTagDriver));
  if (alts == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(alts, sizeof(AltSettingDescriptors) * count);

  for (ULONG i = 0; i < count; ++i) {
    match.alternateSetting = static_cast<LONG>(i);
    const USB_INTERFACE_DESCRIPTOR* interface = FindInterface(configuration, match);
    if (interface == nullptr) {
      ExFreePoolWithTag(alts, kPoolTagDriver);
      return STATUS_NOT_SUPPORTED;
    }
    AltSettingDescriptors& alt = alts[i];
    alt.interfaceDescriptor = interface;
    if (interface->bNumEndpoints == 0) continue;
    const DescriptorRange region = InterfaceRegion(configuration, interface);

    if (uac2) {
      for (const UCHAR* d : region) {
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
        if (ep == nullptr || !device.IsEndpointIntervalSupported(ep)) continue;
        if ((ep->bmAttributes & uac::kEndpointUsageFeedback) == 0 && alt.dataEndpoint == nullptr)
          alt.dataEndpoint = ep;
        if ((ep->bmAttributes & uac::kEndpointUsageMask) == uac::kEndpointUsageFeedback &&
            alt.feedbackEndpoint == nullptr)
          alt.feedbackEndpoint = ep;
      }
    } else {
      for (const UCHAR* d : region) {
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
        if (ep == nullptr) continue;
        if ((ep->bmAttributes & uac::kEndpointUsageFeedback) == 0) alt.dataEndpoint = ep;
        break;  // only the first endpoint can carry the data
      }
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      if (data != nullptr && data[0] > as_offsets::kSynchAddress) {
        const UCHAR synch = data[as_offsets::kSynchAddress];
        for (const UCHAR* d : region) {
          const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
          if (ep == nullptr || !device.IsEndpointIntervalSupported(ep)) continue;
          if ((ep->bmAttributes & uac::kEndpointSyncMask) == 0 && ep->bEndpointAddress == synch) {
            alt.feedbackEndpoint = ep;
            break;
          }
        }
      }
    }

    // The first AS_GENERAL and FORMAT_TYPE of the setting; one too short to read counts as absent.
    const ULONG generalMinimum = uac2 ? as_offsets::kV2GeneralMinimum : as_offsets::kV1GeneralMinimum;
    const ULONG formatMinimum = uac2 ? as_offsets::kV2FormatTypeMinimum : as_offsets::kV1FormatTypeMinimum;
    bool generalSeen = false;
    bool formatSeen = false;
    for (const UCHAR* d : region) {
      if (!generalSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsGeneral)) {
        generalSeen = true;
        if (d[0] >= generalMinimum) alt.asGeneral = d;
      } else if (!formatSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsFormatType)) {
        formatSeen = true;
        if (d[0] >= formatMinimum) alt.formatType = d;
      }
    }

    if (alt.dataEndpoint != nullptr) {
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      for (const UCHAR* d : region.From(data)) {
        if (d == data || !IsCsDescriptor(d, uac::kCsEndpoint, uac::kEpGeneral)) continue;
        if (d[0] >= as_offsets::kEpGeneralMinimum) alt.csEndpoint = d;
        break;
      }
    }
  }
  *outAlts = alts;
  *outCount = count;
  return STATUS_SUCCESS;
}
