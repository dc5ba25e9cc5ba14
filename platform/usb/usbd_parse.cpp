// The client library's descriptor walks and the select-configuration URB builder. Every walk is bounded
// by the length the caller vouches for (wTotalLength or TotalLength) and by each descriptor's bLength:
// a bLength below 2, or a descriptor running past the end, ends the walk.
#include <cstring>

#include "platform/km/kernel.h"
#include "platform/usb/descriptor_walk.h"
#include "platform/usb/usbd_lib.h"

namespace {

constexpr ULONG kUsbdTag = platform::km::pool::MakeTag("USBD");

// The walk window of a call: [start, end), or false when the start lies outside the buffer.
bool Window(const void* buffer, size_t total, const void* startPosition, const UCHAR** start,
            const UCHAR** end) {
  const auto* base = static_cast<const UCHAR*>(buffer);
  const auto* from = startPosition ? static_cast<const UCHAR*>(startPosition) : base;
  if (!base || from < base || from >= base + total) return false;
  *start = from;
  *end = base + total;
  return true;
}

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  if (!ConfigurationDescriptor) return nullptr;
  const UCHAR *start, *end;
  if (!Window(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, StartPosition, &start, &end))
    return nullptr;
  auto fits = [](LONG wanted, UCHAR have) { return wanted == -1 || wanted == have; };
  const UCHAR* found = platform::usb::FindDescriptor(start, end, [&](const UCHAR* p) {
    if (p[1] != USB_INTERFACE_DESCRIPTOR_TYPE || p[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
    const auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
    return fits(InterfaceNumber, d->bInterfaceNumber) && fits(AlternateSetting, d->bAlternateSetting) &&
           fits(InterfaceClass, d->bInterfaceClass) && fits(InterfaceSubClass, d->bInterfaceSubClass) &&
           fits(InterfaceProtocol, d->bInterfaceProtocol);
  });
  return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(found));
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
  const UCHAR *start, *end;
  if (!Window(DescriptorBuffer, TotalLength, StartPosition, &start, &end)) return nullptr;
  const UCHAR* found =
      platform::usb::FindDescriptor(start, end, [&](const UCHAR* p) { return p[1] == DescriptorType; });
  return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(found));
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
  size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
    size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
  if (size > 0xFFFF) return nullptr;  // the URB header counts its length in 16 bits

  // The pool belongs to the caller: a URB it never frees is its leak.
  const size_t bytes = std::max(size, sizeof(_URB_SELECT_CONFIGURATION));
  auto* urb = static_cast<PURB>(
      platform::km::pool::AllocateFor(NonPagedPool, bytes, kUsbdTag, __builtin_return_address(0)));
  if (!urb) return nullptr;
  std::memset(urb, 0, bytes);
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);

  auto* record = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    const USB_INTERFACE_DESCRIPTOR* d = entry->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
      pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    entry->Interface = info;
    record += info->Length;
  }
  return urb;
}
