// The devices the isochronous driver treats apart, by USB vendor and product id. The identifiers are this
// package's own, of the isochronous family's vendor (the bulk driver's devices carry other vendors): two
// devices present the audio class layout under the vendor interface class (the first of them puts a header
// before each packet), and a third takes every interface of its configuration at start as the two
// vendor-class devices do. The simulated devices' table of the family (sim/devices/uac/iso_models.h)
// carries the same three ids after its standard-class models.
#pragma once

#include "platform/km/nt_types.h"

namespace drivers::iso {

struct IsoModelRow {
  USHORT idVendor;
  USHORT idProduct;
  bool vendorClass;        // AudioControl and AudioStreaming under interface class 0xFF
  bool fullInterfaceList;  // configured with alternate setting 0 of every interface
  bool packetHeaders;      // every isochronous packet starts with a per-packet header
};

inline constexpr USHORT kIsoModelVendor = 0x3A80;
inline constexpr USHORT kIsoProductPacketHeaders = 0x0105;
inline constexpr USHORT kIsoProductVendorClass = 0x0106;
inline constexpr USHORT kIsoProductFullList = 0x0107;

inline constexpr IsoModelRow IsoModelTable[] = {
    {kIsoModelVendor, kIsoProductPacketHeaders, true, true, true},
    {kIsoModelVendor, kIsoProductVendorClass, true, true, false},
    {kIsoModelVendor, kIsoProductFullList, false, true, false},
};

// The row of a device, or null for a standard device.
inline const IsoModelRow* LookupIsoModel(USHORT idVendor, USHORT idProduct) {
  for (const IsoModelRow& row : IsoModelTable)
    if (row.idVendor == idVendor && row.idProduct == idProduct) return &row;
  return nullptr;
}

}  // namespace drivers::iso
