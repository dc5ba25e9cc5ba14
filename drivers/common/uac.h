// USB Audio Class 1.0 and 2.0 codes the driver reads from descriptors and puts in requests. The maker's
// bulk devices present the class layout under the vendor interface class.
#pragma once

#include "platform/km/nt_types.h"

namespace uac {

// Interface classes and subclasses.
inline constexpr UCHAR kClassAudio = 0x01;
inline constexpr UCHAR kClassVendor = 0xFF;
inline constexpr UCHAR kSubclassAudioControl = 0x01;
inline constexpr UCHAR kSubclassAudioStreaming = 0x02;
inline constexpr UCHAR kSubclassMidiStreaming = 0x03;

// Class-specific descriptor types.
inline constexpr UCHAR kCsInterface = 0x24;
inline constexpr UCHAR kCsEndpoint = 0x25;

// bcdADC of a class 2.0 AudioControl header; any other value follows the class 1.0 rules.
inline constexpr USHORT kAdcVersion2 = 0x0200;

// AudioControl descriptor subtypes (numbers shared by both versions where they agree).
inline constexpr UCHAR kAcHeader = 0x01;
inline constexpr UCHAR kAcInputTerminal = 0x02;
inline constexpr UCHAR kAcOutputTerminal = 0x03;
inline constexpr UCHAR kAcMixerUnit = 0x04;
inline constexpr UCHAR kAcSelectorUnit = 0x05;
inline constexpr UCHAR kAcFeatureUnit = 0x06;
inline constexpr UCHAR kAcProcessingUnitV1 = 0x07;  // effect unit in class 2.0
inline constexpr UCHAR kAcClockSource = 0x0A;
inline constexpr UCHAR kAcClockSelector = 0x0B;
inline constexpr UCHAR kAcClockMultiplier = 0x0C;
inline constexpr UCHAR kAcSampleRateConverter = 0x0D;

// AudioStreaming descriptor subtypes and the data-endpoint descriptor subtype.
inline constexpr UCHAR kAsGeneral = 0x01;
inline constexpr UCHAR kAsFormatType = 0x02;
inline constexpr UCHAR kEpGeneral = 0x01;
inline constexpr UCHAR kFormatTypeI = 0x01;

// Request types (direction, class or vendor, recipient).
inline constexpr UCHAR kGetInterface = 0xA1;  // device to host, class, interface
inline constexpr UCHAR kSetInterface = 0x21;  // host to device, class, interface
inline constexpr UCHAR kGetEndpoint = 0xA2;   // device to host, class, endpoint
inline constexpr UCHAR kSetEndpoint = 0x22;   // host to device, class, endpoint
inline constexpr UCHAR kVendorInterfaceOut = 0x41;
inline constexpr UCHAR kVendorDeviceOut = 0x40;
inline constexpr UCHAR kDirectionGet = 0x80;

// Class 2.0 request codes.
inline constexpr UCHAR kRequestCur = 0x01;
inline constexpr UCHAR kRequestRange = 0x02;
// Class 1.0 request codes: direction bit or-ed with the request.
inline constexpr UCHAR kSetCur = 0x01;
inline constexpr UCHAR kGetCur = 0x81;
inline constexpr UCHAR kGetMin = 0x82;
inline constexpr UCHAR kGetMax = 0x83;
inline constexpr UCHAR kGetRes = 0x84;

// The maker's vendor requests.
inline constexpr UCHAR kVendorSetInterfaceMode = 0x00;  // per streaming interface, wValue = mode
inline constexpr UCHAR kVendorSetTransferMode = 0x01;   // to the device, wValue = transfer mode

// Control selectors.
inline constexpr UCHAR kClockFrequencyControl = 0x01;
inline constexpr UCHAR kClockValidityControl = 0x02;
inline constexpr UCHAR kClockSelectorControl = 0x01;
inline constexpr UCHAR kTerminalConnectorControl = 0x02;
inline constexpr UCHAR kEndpointSamplingFrequencyControl = 0x01;

// Clock source bmControls bit telling that the validity control can be read.
inline constexpr UCHAR kClockValidityReadable = 0x04;
// Class 1.0 EP_GENERAL bmAttributes bit: the endpoint has a sampling-frequency control.
inline constexpr UCHAR kEndpointHasSamplingFrequency = 0x01;

// Terminal types.
inline constexpr USHORT kTerminalUsbUndefined = 0x0100;
inline constexpr USHORT kTerminalUsbStreaming = 0x0101;

// Data-format bits of a class 2.0 AS_GENERAL bmFormats (type I).
inline constexpr ULONG kFormatPcm = 0x01;
inline constexpr ULONG kFormatPcm8 = 0x02;
inline constexpr ULONG kFormatIeeeFloat = 0x04;
inline constexpr ULONG kFormatAlaw = 0x08;
inline constexpr ULONG kFormatMulaw = 0x10;

// Class 1.0 AS_GENERAL wFormatTag values (type I).
inline constexpr USHORT kTagPcm = 0x0001;
inline constexpr USHORT kTagPcm8 = 0x0002;
inline constexpr USHORT kTagIeeeFloat = 0x0003;
inline constexpr USHORT kTagAlaw = 0x0004;
inline constexpr USHORT kTagMulaw = 0x0005;

// Endpoint bmAttributes fields.
inline constexpr UCHAR kEndpointSyncMask = 0x0C;
inline constexpr UCHAR kEndpointUsageMask = 0x30;
inline constexpr UCHAR kEndpointUsageFeedback = 0x10;
inline constexpr UCHAR kEndpointUsageImplicitFeedback = 0x20;

// A RANGE answer: a 16-bit count, then count subranges of three 32-bit values.
inline constexpr ULONG kRangeHeaderBytes = 2;
inline constexpr ULONG kSubrangeBytes = 12;
// The largest count whose answer still fits a 16-bit request length.
inline constexpr ULONG kMaxSubranges = (0xFFFF - kRangeHeaderBytes) / kSubrangeBytes;
static_assert(kMaxSubranges == 5461);

// Class 1.0 sampling frequencies are 3 bytes long.
inline constexpr ULONG kV1FrequencyBytes = 3;

}  // namespace uac
