// The isochronous driver's private-channel protocol: its I/O-control codes and records. The numbers are
// those of the bulk protocol with other meanings; the three codes of device_io_control.h mean the same on
// both drivers. User mode picks the protocol by the device's service name.
#pragma once

#include <cstdint>

#include "include/device_io_control.h"

// Out: u32 lowest and u32 highest rate in hertz (8 bytes).
inline constexpr std::uint32_t IOCTL_ISO_GET_RATE_RANGE = DeviceControlCode(0x800);
// In/out: RateFormatRecord for the rate in its first field.
inline constexpr std::uint32_t IOCTL_ISO_GET_RATE_FORMAT = DeviceControlCode(0x801);
// Out: u32 current rate (0 while the device has no device-wide rate).
inline constexpr std::uint32_t IOCTL_ISO_GET_SAMPLE_RATE = DeviceControlCode(0x802);
// Out: u32, 1 when the device streams native DSD.
inline constexpr std::uint32_t IOCTL_ISO_GET_DSD_SUPPORT = DeviceControlCode(0x804);
inline constexpr std::uint32_t IOCTL_ISO_ACQUIRE = DeviceControlCode(0x806);
// In: PrepareRecord (18 bytes).
inline constexpr std::uint32_t IOCTL_ISO_PREPARE = DeviceControlCode(0x807);
inline constexpr std::uint32_t IOCTL_ISO_START = DeviceControlCode(0x808);
inline constexpr std::uint32_t IOCTL_ISO_STOP = DeviceControlCode(0x809);
inline constexpr std::uint32_t IOCTL_ISO_UNPREPARE = DeviceControlCode(0x80A);
inline constexpr std::uint32_t IOCTL_ISO_RELEASE = DeviceControlCode(0x80B);
// Out: u32 milliseconds of one capture transfer.
inline constexpr std::uint32_t IOCTL_ISO_GET_LATENCY_MS = DeviceControlCode(0x80C);
inline constexpr std::uint32_t IOCTL_ISO_NOOP = DeviceControlCode(0x80D);
// Out: u32 aborted flag.
inline constexpr std::uint32_t IOCTL_ISO_GET_ABORTED = DeviceControlCode(0x80E);
inline constexpr std::uint32_t IOCTL_ISO_SET_RING_READY = DeviceControlCode(0x80F);
// Out: u32 position in frames.
inline constexpr std::uint32_t IOCTL_ISO_GET_POSITION = DeviceControlCode(0x810);
// In: u32 common position in frames.
inline constexpr std::uint32_t IOCTL_ISO_ALIGN_POSITION = DeviceControlCode(0x811);

static_assert(IOCTL_ISO_GET_RATE_RANGE == 0x222000 && IOCTL_ISO_GET_DSD_SUPPORT == 0x222010);
static_assert(IOCTL_ISO_ACQUIRE == 0x222018 && IOCTL_ISO_PREPARE == 0x22201C);
static_assert(IOCTL_ISO_GET_LATENCY_MS == 0x222030 && IOCTL_ISO_ALIGN_POSITION == 0x222044);

// In and out of IOCTL_ISO_GET_RATE_FORMAT.
struct RateFormatRecord {
  std::uint32_t sampleRate;  // in: the rate asked about; left unchanged
  std::uint32_t playbackChannels;
  std::uint32_t playbackBits;
  std::uint32_t captureChannels;
  std::uint32_t captureBits;
};
static_assert(sizeof(RateFormatRecord) == 20);

// In of IOCTL_ISO_PREPARE: 18 bytes, nothing after the last field.
#pragma pack(push, 1)
struct PrepareRecord {
  std::uint32_t bufferFrames;     // frames of one ASIO buffer, 1 to kMaxPrepareBufferFrames
  std::uint32_t captureEnabled;   // nonzero: the client records
  std::uint32_t playbackEnabled;  // nonzero: the client plays; at least one direction
  std::uint32_t percent;          // render offset between its bounds, 0 to 100 (more counts as 100)
  std::uint16_t sampleFormat;  // kPrepareDsdFormat native DSD, any other value PCM
};
#pragma pack(pop)
static_assert(sizeof(PrepareRecord) == 18);
inline constexpr std::uint16_t kPrepareDsdFormat = 1;
// The largest buffer the driver prepares: the largest of its buffer-size ladder (2048) times 16.
inline constexpr std::uint32_t kMaxPrepareBufferFrames = 2048u * 16u;
