// Ready-made USB Audio Class devices of the maker's bulk family (audio function under the vendor
// interface class, bulk data endpoints), used by the driver's tests and the machine runner.
// Entity ids, interfaces and endpoints are published here so tests can address them.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/devices/uac/uac_device.h"

namespace sim::uac {
class UacFunctionBuilder;
}

namespace sim::uac::models {

// Identifiers. The multichannel device carries the second model vendor of the driver's model table
// (every product of it is model A); the others are generic products of the first.
inline constexpr USHORT kVendorGeneric = 0x3A7D;
inline constexpr USHORT kVendorModelA = 0x3A7E;
inline constexpr USHORT kProductUac2Stereo = 0x0201;
inline constexpr USHORT kProductUac1Stereo = 0x0202;
inline constexpr USHORT kProductRenderOnly = 0x0203;
inline constexpr USHORT kProductCaptureOnly = 0x0204;
inline constexpr USHORT kProductMultichannel = 0x0001;

inline constexpr UCHAR kManufacturerIndex = 1;
inline constexpr UCHAR kProductIndex = 2;
inline constexpr UCHAR kSerialIndex = 3;

// Layout shared by the models: AudioControl on interface 0, render on 1, capture on 2 (a one-direction
// device has its one streaming interface on 1).
inline constexpr UCHAR kControlInterface = 0;
inline constexpr UCHAR kRenderInterface = 1;
inline constexpr UCHAR kCaptureInterface = 2;
inline constexpr UCHAR kCaptureOnlyInterface = 1;
inline constexpr UCHAR kRenderEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x81;

// Entities: render path USB IT -> FU -> speaker OT, capture path line IT -> FU -> USB OT. The USB
// streaming output terminal names the line input as its associated terminal: that is where a host
// following the maker's terminal rule finds the capture channel count.
inline constexpr UCHAR kRenderInputTerminal = 0x01;
inline constexpr UCHAR kRenderFeatureUnit = 0x02;
inline constexpr UCHAR kRenderOutputTerminal = 0x03;
inline constexpr UCHAR kCaptureInputTerminal = 0x04;
inline constexpr UCHAR kCaptureFeatureUnit = 0x05;
inline constexpr UCHAR kCaptureOutputTerminal = 0x06;
// Class 2.0 clocks: the stereo device has one source per rate family behind a two-pin selector; the
// others have a single source.
inline constexpr UCHAR kClock44k = 0x10;
inline constexpr UCHAR kClock48k = 0x11;
inline constexpr UCHAR kClockSelector = 0x12;
inline constexpr UCHAR kClock = 0x10;

// The maker's vendor requests.
inline constexpr std::uint16_t kTransferModes[] = {0, 1, 2, 3, 4};

// High-speed class 2.0, stereo out and in; 16, 24 and 32 bits in 2, 3 and 4-byte subslots (24 bits also
// in 4); 44.1 to 768 kHz from two clock sources (44.1 kHz family with a validity control, 48 kHz family
// without) behind a clock selector; mute and volume on the master and each channel; a connector
// control on the line input; interface modes PCM (0) and DSD (1); transfer modes 0 to 4.
std::shared_ptr<UacDevice> MakeUac2StereoDevice(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kUac2StereoRates44k[] = {44100, 88200, 176400, 352800, 705600};
inline constexpr std::uint32_t kUac2StereoRates48k[] = {48000, 96000, 192000, 384000, 768000};

// Full-speed class 1.0, stereo out and in, 16 and 24 bits (2 and 3-byte subframes) with discrete rate
// lists; render also offers a continuous 8 to 48 kHz setting. Mute and volume (MIN/MAX/RES/CUR) on the
// feature units; the render settings carry the endpoint sampling-frequency control, the capture settings
// do not: capture runs at the rate last set on render (one device clock), and the host confirms a rate
// with the endpoint request. No interface-mode request (no DSD); transfer modes 0 to 4.
std::shared_ptr<UacDevice> MakeUac1StereoDevice(UsbSpeed speed = UsbSpeed::Full);
inline constexpr std::uint32_t kUac1Rates[] = {32000, 44100, 48000};
inline constexpr std::uint32_t kUac1CaptureRates[] = {44100, 48000};

// Super-speed class 2.0 device of per-model row A: 32 channels out and in at 24 and 32 bits, a
// 16-channel 24-bit setting for the high rates, 44.1 to 384 kHz from one clock source with a validity
// control; no interface-mode request; transfer modes 0 to 4.
std::shared_ptr<UacDevice> MakeUac2MultichannelDevice(UsbSpeed speed = UsbSpeed::Super);
inline constexpr std::uint32_t kMultichannelRates[] = {44100,  48000,  88200,  96000,
                                                       176400, 192000, 352800, 384000};

// High-speed class 2.0 device with one direction only: stereo render at 24 (4-byte) and 32 bits,
// 44.1 to 192 kHz from one clock source without a validity control; no interface-mode request.
std::shared_ptr<UacDevice> MakeUac2RenderOnlyDevice(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kRenderOnlyRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// High-speed class 2.0 device with capture only: 8 line inputs at 24 bits (3 and 4-byte subslots), 44.1
// to 96 kHz from one clock source with a validity control; its one streaming interface is 1; no
// interface-mode request.
std::shared_ptr<UacDevice> MakeUac2CaptureOnlyDevice(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kCaptureOnlyRates[] = {44100, 48000, 88200, 96000};
inline constexpr UCHAR kCaptureOnlyChannels = 8;

// A device of the family around `function`: manufacturer, `product` and `serial` strings at the indexes
// above.
std::shared_ptr<UacDevice> Assemble(USHORT vendorId, USHORT productId, UsbSpeed speed,
                                    const UacFunctionBuilder& function, const char16_t* product,
                                    const char16_t* serial);

// The models by name, for the runner's --help and its device choice.
struct ModelEntry {
  const char* name;
  const char* description;
  std::shared_ptr<UacDevice> (*make)(UsbSpeed speed);
  UsbSpeed speed;
};
inline constexpr ModelEntry kModels[] = {
    {"uac2-stereo",
     "high-speed class 2.0 stereo out/in, 16/24/32-bit, 44.1-768 kHz, clock selector, DSD mode",
     &MakeUac2StereoDevice, UsbSpeed::High},
    {"uac1-stereo", "full-speed class 1.0 stereo out/in, discrete rate lists", &MakeUac1StereoDevice,
     UsbSpeed::Full},
    {"uac2-32ch", "super-speed class 2.0 32-channel out/in (per-model row A)", &MakeUac2MultichannelDevice,
     UsbSpeed::Super},
    {"uac2-render-only", "high-speed class 2.0 stereo render only", &MakeUac2RenderOnlyDevice,
     UsbSpeed::High},
    {"uac2-capture-only", "high-speed class 2.0 8-channel 24-bit capture only", &MakeUac2CaptureOnlyDevice,
     UsbSpeed::High},
};

}  // namespace sim::uac::models
