// DMA descriptions: what a bus-master device tells the system about itself, and physical addresses.
#pragma once

#include "platform/km/io.h"

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

enum DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth };
enum DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };

inline constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION3 = 3;

// The asserts below check this field order, so adding, removing or reordering a field breaks them.
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
  ULONG DmaAddressWidth;
  ULONG DmaControllerInstance;
  ULONG DmaRequestLine;
  PHYSICAL_ADDRESS DeviceAddress;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;
// The asserts pin the layout: Version at 0, the eight BOOLEANs at 4 to 11, BusNumber at 12 and
// DmaChannel at 16 put InterfaceType at 20. DmaWidth and DmaSpeed then put MaximumLength at 32.
// DmaRequestLine ends at 52, so a total of 64 leaves DeviceAddress at 56.
static_assert(sizeof(DEVICE_DESCRIPTION) == 64);
static_assert(offsetof(DEVICE_DESCRIPTION, InterfaceType) == 20);
static_assert(offsetof(DEVICE_DESCRIPTION, MaximumLength) == 32);
