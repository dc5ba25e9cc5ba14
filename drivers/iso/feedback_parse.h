// Reading the device's feedback packets: samples per packet step in 16.16, sent as 3 bytes in 10.14 at
// full speed and as 4 bytes in 16.16 at high speed.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/usb/urb.h"

namespace drivers::iso {

// The average of the values in one completed feedback transfer. `lastRaw` holds the previous value read
// on entry: an empty packet repeats it, and it is updated to the newest non-zero value read. Packets with
// an error status, of any other length, or reaching past `bufferLength` are skipped. 0 when nothing counted.
ULONG AverageFeedback(const UCHAR* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                      ULONG count, ULONG* lastRaw);

}  // namespace drivers::iso
