// USB Audio Class 1.0 and 2.0 numbers a device model needs: descriptor subtypes, request codes,
// control selectors, control bit positions and format flags, plus the maker's two vendor requests.
#pragma once

#include <cstdint>

namespace sim::uac {

enum class UacVersion : std::uint8_t { k10, k20 };

inline constexpr std::uint16_t kBcdAdc10 = 0x0100;
inline constexpr std::uint16_t kBcdAdc20 = 0x0200;

// Interface classes: the maker's bulk devices put the audio function under the vendor class.
inline constexpr std::uint8_t kClassAudio = 0x01;
inline constexpr std::uint8_t kClassVendor = 0xFF;
inline constexpr std::uint8_t kSubclassAudioControl = 0x01;
inline constexpr std::uint8_t kSubclassAudioStreaming = 0x02;
inline constexpr std::uint8_t kSubclassMidiStreaming = 0x03;
inline constexpr std::uint8_t kProtocolIpVersion20 = 0x20;  // bInterfaceProtocol of class 2.0 functions

inline constexpr std::uint8_t kCsInterface = 0x24;
inline constexpr std::uint8_t kCsEndpoint = 0x25;

// AudioControl descriptor subtypes (the numbering differs between the versions past 6).
namespace ac {
inline constexpr std::uint8_t kHeader = 0x01;
inline constexpr std::uint8_t kInputTerminal = 0x02;
inline constexpr std::uint8_t kOutputTerminal = 0x03;
inline constexpr std::uint8_t kMixerUnit = 0x04;
inline constexpr std::uint8_t kSelectorUnit = 0x05;
inline constexpr std::uint8_t kFeatureUnit = 0x06;
inline constexpr std::uint8_t kProcessingUnit10 = 0x07;
inline constexpr std::uint8_t kExtensionUnit10 = 0x08;
inline constexpr std::uint8_t kEffectUnit20 = 0x07;
inline constexpr std::uint8_t kProcessingUnit20 = 0x08;
inline constexpr std::uint8_t kExtensionUnit20 = 0x09;
inline constexpr std::uint8_t kClockSource = 0x0A;
inline constexpr std::uint8_t kClockSelector = 0x0B;
inline constexpr std::uint8_t kClockMultiplier = 0x0C;
inline constexpr std::uint8_t kSampleRateConverter = 0x0D;
}  // namespace ac

// AudioStreaming interface and endpoint descriptor subtypes.
namespace as {
inline constexpr std::uint8_t kGeneral = 0x01;
inline constexpr std::uint8_t kFormatType = 0x02;
inline constexpr std::uint8_t kEpGeneral = 0x01;
inline constexpr std::uint8_t kFormatTypeI = 0x01;
inline constexpr std::uint8_t kFormatTypeIII = 0x03;
}  // namespace as

// Isochronous endpoint bmAttributes: synchronisation type (bits 3-2) and usage type (bits 5-4).
namespace iso {
inline constexpr std::uint8_t kSyncNone = 0x00;
inline constexpr std::uint8_t kSyncAsynchronous = 0x04;
inline constexpr std::uint8_t kSyncAdaptive = 0x08;
inline constexpr std::uint8_t kSyncSynchronous = 0x0C;
inline constexpr std::uint8_t kSyncMask = 0x0C;
inline constexpr std::uint8_t kUsageData = 0x00;
inline constexpr std::uint8_t kUsageFeedback = 0x10;
inline constexpr std::uint8_t kUsageImplicitFeedback = 0x20;
inline constexpr std::uint8_t kUsageMask = 0x30;
}  // namespace iso

// Class request codes. Class 2.0 has CUR and RANGE with the direction in bmRequestType; class 1.0
// encodes the direction in bit 7 of bRequest.
namespace req {
inline constexpr std::uint8_t kCur = 0x01;
inline constexpr std::uint8_t kRange = 0x02;
inline constexpr std::uint8_t kSetCur = 0x01;
inline constexpr std::uint8_t kSetMin = 0x02;
inline constexpr std::uint8_t kSetMax = 0x03;
inline constexpr std::uint8_t kSetRes = 0x04;
inline constexpr std::uint8_t kGetCur = 0x81;
inline constexpr std::uint8_t kGetMin = 0x82;
inline constexpr std::uint8_t kGetMax = 0x83;
inline constexpr std::uint8_t kGetRes = 0x84;
}  // namespace req

// bmRequestType values of the requests the models answer.
namespace rt {
inline constexpr std::uint8_t kClassInterfaceOut = 0x21;
inline constexpr std::uint8_t kClassInterfaceIn = 0xA1;
inline constexpr std::uint8_t kClassEndpointOut = 0x22;
inline constexpr std::uint8_t kClassEndpointIn = 0xA2;
inline constexpr std::uint8_t kVendorDeviceOut = 0x40;
inline constexpr std::uint8_t kVendorInterfaceOut = 0x41;
}  // namespace rt

// Control selectors (high byte of wValue).
namespace cs {
inline constexpr std::uint8_t kSamFreq = 0x01;         // clock source
inline constexpr std::uint8_t kClockValid = 0x02;      // clock source
inline constexpr std::uint8_t kClockSelector = 0x01;   // clock selector
inline constexpr std::uint8_t kConnector = 0x02;       // terminals, class 2.0
inline constexpr std::uint8_t kMute = 0x01;            // feature unit
inline constexpr std::uint8_t kVolume = 0x02;          // feature unit
inline constexpr std::uint8_t kEpSamplingFreq = 0x01;  // class 1.0 endpoint
}  // namespace cs

// Class 2.0 control fields are two bits each: 01 readable, 11 readable and writable.
namespace ctl {
inline constexpr std::uint32_t kReadOnly = 0x1;
inline constexpr std::uint32_t kReadWrite = 0x3;
// Clock source bmControls: frequency in bits 1-0, validity in bits 3-2.
inline constexpr std::uint8_t kClockFreqShift = 0;
inline constexpr std::uint8_t kClockValidShift = 2;
// Terminal bmControls: copy protect bits 1-0, connector bits 3-2.
inline constexpr std::uint8_t kTerminalConnectorShift = 2;
// Feature unit: control index n uses bits 2n+1..2n in class 2.0 and bit n in class 1.0.
inline constexpr std::uint8_t kFuMuteIndex = 0;
inline constexpr std::uint8_t kFuVolumeIndex = 1;
// Class 1.0 class-specific endpoint bmAttributes.
inline constexpr std::uint8_t kEpSamplingFreqControl = 0x01;
}  // namespace ctl

// Class 2.0 bmFormats bits for format type I, and class 1.0 wFormatTag values.
namespace fmt {
inline constexpr std::uint32_t kPcm = 1u << 0;
inline constexpr std::uint32_t kPcm8 = 1u << 1;
inline constexpr std::uint32_t kIeeeFloat = 1u << 2;
inline constexpr std::uint32_t kAlaw = 1u << 3;
inline constexpr std::uint32_t kMulaw = 1u << 4;
inline constexpr std::uint32_t kRaw = 1u << 31;  // native DSD carried as raw data
inline constexpr std::uint16_t kTagPcm = 0x0001;
inline constexpr std::uint16_t kTagPcm8 = 0x0002;
inline constexpr std::uint16_t kTagIeeeFloat = 0x0003;
inline constexpr std::uint16_t kTagAlaw = 0x0004;
inline constexpr std::uint16_t kTagMulaw = 0x0005;
}  // namespace fmt

// Terminal types.
namespace tt {
inline constexpr std::uint16_t kUsbStreaming = 0x0101;
inline constexpr std::uint16_t kMicrophone = 0x0201;
inline constexpr std::uint16_t kSpeaker = 0x0301;
inline constexpr std::uint16_t kHeadphones = 0x0302;
inline constexpr std::uint16_t kLineConnector = 0x0603;
inline constexpr std::uint16_t kSpdifInterface = 0x0605;
}  // namespace tt

// Clock source bmAttributes.
namespace clk {
inline constexpr std::uint8_t kExternal = 0x00;
inline constexpr std::uint8_t kInternalFixed = 0x01;
inline constexpr std::uint8_t kInternalVariable = 0x02;
inline constexpr std::uint8_t kInternalProgrammable = 0x03;
inline constexpr std::uint8_t kSyncedToSof = 0x04;
}  // namespace clk

// The maker's vendor requests, no data stage.
namespace vendor {
inline constexpr std::uint8_t kSetInterfaceMode = 0x00;  // bmRequestType 0x41, wValue mode, wIndex interface
inline constexpr std::uint8_t kSetTransferMode = 0x01;   // bmRequestType 0x40, wValue mode
inline constexpr std::uint16_t kInterfaceModePcm = 0;
inline constexpr std::uint16_t kInterfaceModeDsd = 1;
}  // namespace vendor

}  // namespace sim::uac
