// One bounded walk over packed descriptors, shared by the client library and the bus: it stops at the
// end of the bytes the caller vouches for, at a bLength below 2, and at a descriptor running past the end.
#pragma once

#include "platform/usb/usb_descriptors.h"

namespace platform::usb {

// The first descriptor in [from, end) that `match` accepts, or null.
template <typename Match>
const UCHAR* FindDescriptor(const UCHAR* from, const UCHAR* end, Match match) {
  for (const UCHAR* p = from; end - p >= 2;) {
    const UCHAR length = p[0];
    if (length < 2 || length > end - p) return nullptr;
    if (match(p)) return p;
    p += length;
  }
  return nullptr;
}

// The standard interface descriptor of (interface number, alternate setting) in [from, end).
inline const UCHAR* FindInterfaceDescriptor(const UCHAR* from, const UCHAR* end, UCHAR number,
                                            UCHAR alternate) {
  return FindDescriptor(from, end, [&](const UCHAR* p) {
    return p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
           p[2] == number && p[3] == alternate;
  });
}

}  // namespace platform::usb
