// Ready-made devices for tests and the machine runner.
#pragma once

#include <memory>

#include "sim/devices/sim_usb_device.h"

namespace sim::devices::fixtures {

// A bulk-streaming audio device in the USB Audio Class 2.0 layout under the vendor interface class:
// AudioControl (interface 0, class 0xFF subclass 1) and two AudioStreaming interfaces (class 0xFF
// subclass 2), each with a zero-bandwidth alternate setting 0 and a streaming alternate setting 1 with
// one bulk endpoint: render on interface 1 (OUT 0x01), capture on interface 2 (IN 0x81). Stereo,
// 24 bits in 4-byte subslots. Strings: language 0x0409, manufacturer, product and serial number.
// Vendor requests are accepted; class requests stall.
inline constexpr USHORT kBulkAudioVendorId = 0x1209;
inline constexpr USHORT kBulkAudioProductId = 0x7A70;
inline constexpr USHORT kBulkAudioBcdDevice = 0x0102;
inline constexpr UCHAR kBulkAudioRenderInterface = 1;
inline constexpr UCHAR kBulkAudioCaptureInterface = 2;
inline constexpr UCHAR kBulkAudioRenderEndpoint = 0x01;
inline constexpr UCHAR kBulkAudioCaptureEndpoint = 0x81;
inline constexpr UCHAR kBulkAudioSerialIndex = 3;
inline constexpr char16_t kBulkAudioManufacturer[] = u"Orvane";
inline constexpr char16_t kBulkAudioProduct[] = u"Orvane Bulk Audio";
inline constexpr char16_t kBulkAudioSerial[] = u"OV2024-0001";

DeviceDescriptorSet BulkAudioDescriptors(UsbSpeed speed = UsbSpeed::High);
StringTable BulkAudioStrings();
std::shared_ptr<SimUsbDevice> MakeBulkAudioDevice(UsbSpeed speed = UsbSpeed::High);
// The same device under another vendor and product id (the identity a driver picks its device class by).
std::shared_ptr<SimUsbDevice> MakeBulkAudioDevice(USHORT vendorId, USHORT productId,
                                                  UsbSpeed speed = UsbSpeed::High);

}  // namespace sim::devices::fixtures
