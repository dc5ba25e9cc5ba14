// Ready-made standard-class isochronous USB Audio devices (and one vendor-class device of the maker's
// per-packet-header form), for the isochronous driver's tests and the machine runner. Wrap one in
// sim::streaming::IsoStreamDevice to stream through it. Layout shared with the bulk family (models.h):
// AudioControl on interface 0, render on 1, capture on 2; entity ids as there.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::uac::models {

// Identifiers of the isochronous family (not the bulk driver's vendors). 0x0100 is any standard-class
// function a test builds; 0x0101-0x0104 the standard-class models below; 0x0105-0x0107 the three devices
// the isochronous driver's model table treats apart (per-packet headers under the vendor class, vendor
// class, every interface configured), the first of them modelled below.
inline constexpr USHORT kVendorIso = 0x3A80;
inline constexpr USHORT kProductIsoGeneric = 0x0100;
inline constexpr USHORT kProductIsoUac1 = 0x0101;
inline constexpr USHORT kProductIsoUac2Feedback = 0x0102;
inline constexpr USHORT kProductIsoImplicit = 0x0103;
inline constexpr USHORT kProductIsoInterval4 = 0x0104;
inline constexpr USHORT kProductIsoPacketHeader = 0x0105;
inline constexpr USHORT kProductIsoVendorClass = 0x0106;
inline constexpr USHORT kProductIsoFullList = 0x0107;

inline constexpr UCHAR kFeedbackEndpoint = 0x82;  // explicit feedback of the render endpoint

// Full-speed class 1.0, stereo 16 and 24 bits (2 and 3-byte subframes) out and in at 44.1 and 48 kHz;
// adaptive render, asynchronous capture; both settings carry the endpoint sampling-frequency control.
std::shared_ptr<UacDevice> MakeIsoUac1Device(UsbSpeed speed = UsbSpeed::Full);
inline constexpr std::uint32_t kIsoUac1Rates[] = {44100, 48000};

// High-speed class 2.0, stereo 16 and 24 bits (2 and 4-byte subslots) out and in, 44.1 to 192 kHz from
// one clock source with a validity control; asynchronous render with an explicit feedback endpoint (0x82,
// one packet a millisecond), asynchronous capture.
std::shared_ptr<UacDevice> MakeIsoUac2FeedbackDevice(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kIsoUac2Rates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// High-speed class 2.0 duplex device without a feedback endpoint: its asynchronous capture endpoint is
// flagged as the render endpoint's implicit feedback. Stereo 24 bits in 4-byte subslots, 44.1 to 96 kHz.
std::shared_ptr<UacDevice> MakeIsoImplicitDevice(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kIsoImplicitRates[] = {44100, 48000, 88200, 96000};

// High-speed class 2.0 render-only device whose data endpoint has bInterval 4 (a packet a millisecond),
// asynchronous with explicit feedback (0x82); stereo 24 bits in 4-byte subslots at 44.1 and 48 kHz.
std::shared_ptr<UacDevice> MakeIsoInterval4Device(UsbSpeed speed = UsbSpeed::High);
inline constexpr std::uint32_t kIsoInterval4Rates[] = {44100, 48000};

// The maker's vendor-class isochronous device whose render packets start with a u32 byte count while the
// host paces them by its rate pattern (stream it with IsoStreamDevice::SetPerPacketHeader(true)): class
// 2.0 layout under interface class 0xFF, high speed, stereo 24 bits in 4-byte subslots, adaptive render
// and asynchronous capture at 44.1 and 48 kHz. Both directions run on one clock, so the host paces render
// by capture and sends no header.
std::shared_ptr<UacDevice> MakeIsoPacketHeaderDevice(UsbSpeed speed = UsbSpeed::High);
// The same device with capture on a clock source of its own: the host paces render by the rate pattern
// and every render packet carries its header.
std::shared_ptr<UacDevice> MakeIsoPacketHeaderTwoClockDevice(UsbSpeed speed = UsbSpeed::High);

inline constexpr ModelEntry kIsoModels[] = {
    {"iso-uac1", "full-speed class 1.0 stereo out/in, adaptive render, 44.1/48 kHz", &MakeIsoUac1Device,
     UsbSpeed::Full},
    {"iso-uac2-feedback", "high-speed class 2.0 stereo out/in, asynchronous render with explicit feedback",
     &MakeIsoUac2FeedbackDevice, UsbSpeed::High},
    {"iso-implicit", "high-speed class 2.0 stereo duplex, implicit feedback from capture",
     &MakeIsoImplicitDevice, UsbSpeed::High},
    {"iso-interval4", "high-speed class 2.0 stereo render, bInterval 4, explicit feedback",
     &MakeIsoInterval4Device, UsbSpeed::High},
    {"iso-packet-header", "high-speed vendor-class stereo out/in, the per-packet-header device on one clock",
     &MakeIsoPacketHeaderDevice, UsbSpeed::High},
    {"iso-packet-header-two-clocks",
     "the per-packet-header device with capture on its own clock: every render packet carries its header",
     &MakeIsoPacketHeaderTwoClockDevice, UsbSpeed::High},
};

}  // namespace sim::uac::models
