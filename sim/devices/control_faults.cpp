/*
 * Implements request matching for control faults. A field left empty matches anything, a set field
 * must equal the setup packet's, and the factories fill only the fields a descriptor read or a
 * bare request kind needs.
 */
#include "sim/devices/control_faults.h"

namespace sim::devices {

bool RequestMatch::Matches(const SetupPacket& s) const {
  return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
         (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex) &&
         (!descriptorType || *descriptorType == (s.wValue >> 8));
}

// Without an index, only the high byte of wValue is compared, so a read of that type at any index
// matches.
RequestMatch RequestMatch::GetDescriptor(UCHAR type, std::optional<UCHAR> index) {
  RequestMatch m;
  // 0x80 is a device-to-host, standard request addressed to the device.
  m.bmRequestType = 0x80;
  m.bRequest = USB_REQUEST_GET_DESCRIPTOR;
  if (index)
    m.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, *index);
  else
    m.descriptorType = type;
  return m;
}

RequestMatch RequestMatch::Request(UCHAR bmRequestType, UCHAR bRequest) {
  RequestMatch m;
  m.bmRequestType = bmRequestType;
  m.bRequest = bRequest;
  return m;
}

}  // namespace sim::devices
