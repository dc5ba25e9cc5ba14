// The bulk ASIO driver's sizes and the pure arithmetic on them: the buffer-size ladder, the output latency
// base, the sample type of an io format, the stop wait, and the copies between the device's 128-byte
// frames and the host's per-channel buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "include/bulk_channel.h"
#include "include/bulk_stream_format.h"
#include "include/bulk_transfer_geometry.h"
#include "platform/asio/asio.h"

inline constexpr std::uint32_t kMaxStreamDevices = 1;
inline constexpr std::uint32_t kHostChannels = 32;  // per direction, over all device slots
inline constexpr std::uint32_t kFrameBytes = kClientFrameBytes;
inline constexpr std::uint32_t kFrameSlots = kClientFrameSlots;
inline constexpr std::uint32_t kMaxDeviceFrames = 32768;
inline constexpr std::uint32_t kHalfBytes = kMaxDeviceFrames * kFrameBytes;  // 4 MiB
inline constexpr std::uint32_t kDsdBitsPerSlot = 32;
// WRITEs of silence a device slot may have in the kernel at once; more only while the render pass stalls
// for that many switches, and the stream thread then waits for the oldest.
inline constexpr std::uint32_t kSilentWrites = 8;

inline constexpr std::uint32_t kDsdRates[] = {2822400, 5644800, 11289600, 22579200};

// Frames of the ladder entry `index` at `rate` (a DSD rate is taken per 32-bit slot); 0 for an index of
// 32 or more or a rate of neither family.
std::uint32_t bufferFramesFromIndex(std::uint32_t index, std::uint32_t rate, bool dsd);
// Frames the device adds on the output side at `rate`; 0 for rates outside the table.
std::uint32_t outputLatencyBase(std::uint32_t busSpeed, std::uint32_t rate);
// Bytes of the capture frame the kernel driver streams for an ASIO client at `rate`, from the capture
// formats: it asks for the largest bit depth offered there and at most two channels, and takes the first
// format that matches, whose frame carries all of that format's channels in whole bytes per sample. 0
// when no format holds the rate.
std::uint32_t captureFrameBytesAt(const std::vector<StreamFormatRecord>& records, std::uint32_t rate);
// The ASIO sample type of an io format and sample width; -1 when unsupported.
ASIOSampleType sampleTypeFor(ASIOIoFormatType format, std::uint32_t bitsPerSample);
// How long stop lets the last buffers drain: ceil(11,264,000 / rate) ms; a rate of 0 gives the longest
// wait of any supported rate.
std::uint32_t stopDrainMilliseconds(std::uint32_t rate);

// Copies device slot `slot` of `frames` frames into a host half (one 32-bit word per frame).
void deinterleaveChannel(const std::uint32_t* deviceHalf, std::uint32_t slot, std::uint32_t frames,
                         std::uint32_t* hostHalf);
// Copies a host half into device slot `slot` of `frames` frames.
void interleaveChannel(const std::uint32_t* hostHalf, std::uint32_t slot, std::uint32_t frames,
                       std::uint32_t* deviceHalf);
