// The devices that get a per-model class instead of the generic one, by USB vendor and product id.
// The identifiers are this package's own; the form is fixed: three products of one vendor, every
// product of a second vendor, and one vendor/product pair for the per-model adapter.
#pragma once

#include "platform/km/nt_types.h"

namespace drivers::bulk {

// Which `CUSBModelAudioCL` variant a device gets; Base means the plain `CUSBAudioCL`.
enum class UsbAudioModel : UCHAR { Base, ModelA, ModelB, ModelC, ModelD };

struct UsbModelRow {
  USHORT idVendor;
  USHORT idProduct;
  bool anyProduct;  // every product of idVendor
  UsbAudioModel model;
};

inline constexpr USHORT kModelVendorPrimary = 0x3A7D;
inline constexpr USHORT kModelVendorSecondary = 0x3A7E;

inline constexpr UsbModelRow UsbModelTable[] = {
    {kModelVendorPrimary, 0x0101, false, UsbAudioModel::ModelB},
    {kModelVendorPrimary, 0x0102, false, UsbAudioModel::ModelC},
    {kModelVendorPrimary, 0x0103, false, UsbAudioModel::ModelD},
    {kModelVendorSecondary, 0x0000, true, UsbAudioModel::ModelA},
};

// The one device that gets `CUSBModelAudioAdapter`; its frame sizes follow model A's channel slots.
struct UsbModelAdapterId {
  USHORT idVendor;
  USHORT idProduct;
};
inline constexpr UsbModelAdapterId UsbModelAdapterDevice = {kModelVendorSecondary, 0x0001};

inline UsbAudioModel LookupUsbAudioModel(USHORT idVendor, USHORT idProduct) {
  for (const UsbModelRow& row : UsbModelTable)
    if (row.idVendor == idVendor && (row.anyProduct || row.idProduct == idProduct)) return row.model;
  return UsbAudioModel::Base;
}

inline bool IsModelAdapterDevice(USHORT idVendor, USHORT idProduct) {
  return idVendor == UsbModelAdapterDevice.idVendor && idProduct == UsbModelAdapterDevice.idProduct;
}

inline const char* UsbAudioModelName(UsbAudioModel model) {
  switch (model) {
    case UsbAudioModel::ModelA:
      return "model A";
    case UsbAudioModel::ModelB:
      return "model B";
    case UsbAudioModel::ModelC:
      return "model C";
    case UsbAudioModel::ModelD:
      return "model D";
    case UsbAudioModel::Base:
      break;
  }
  return "generic";
}

}  // namespace drivers::bulk
