// The bulk driver's private-channel protocol: I/O-control codes, the records they carry, and the
// client frame in which READ and WRITE move samples. Codes whose buffers are listed take them as
// METHOD_BUFFERED system buffers; the transfer-count request is METHOD_OUT_DIRECT.
#pragma once

#include <cstdint>

#include "include/device_io_control.h"

// No buffers. Starts low-latency streaming on this handle (READ and WRITE accepted afterwards).
inline constexpr std::uint32_t IOCTL_BLK_START = DeviceControlCode(0x800);
// No buffers. Stops this handle's streaming, completes its transfer-count request and its READs and WRITEs.
inline constexpr std::uint32_t IOCTL_BLK_STOP = DeviceControlCode(0x801);
// In: u32 ASIO buffer size in frames, 32 to 32,768.
inline constexpr std::uint32_t IOCTL_BLK_SET_BUFFER_FRAMES = DeviceControlCode(0x802);
// In: u32 device mode.
inline constexpr std::uint32_t IOCTL_BLK_SET_DEVICE_MODE = DeviceControlCode(0x804);
// Out: u32 bus speed: 3 super speed, 2 high speed, 0 otherwise.
inline constexpr std::uint32_t IOCTL_BLK_GET_BUS_SPEED = DeviceControlCode(0x805);
// Out: u32 current sample rate in hertz.
inline constexpr std::uint32_t IOCTL_BLK_GET_SAMPLE_RATE = DeviceControlCode(0x806);
// In: u32 rate in hertz; as IOCTL_SET_SAMPLE_RATE, forcing the change.
inline constexpr std::uint32_t IOCTL_BLK_SET_SAMPLE_RATE_EX = DeviceControlCode(0x807);
// Out: the caller's TransferTickCounter. Stays pending, counting capture transfers, until stop or close.
inline constexpr std::uint32_t IOCTL_BLK_WAIT_TRANSFER_COUNT = DeviceControlCode(0x808, 2);
// Out: the device's serial-number string, UTF-16 without terminator; Information is its byte length.
inline constexpr std::uint32_t IOCTL_BLK_GET_DEVICE_STRING = DeviceControlCode(0x809);
// In: u16, 1 native DSD, 0 PCM.
inline constexpr std::uint32_t IOCTL_BLK_SET_DSD_MODE = DeviceControlCode(0x80A);
// In: u32 whose first byte selects the direction (nonzero capture); out: u32 number of StreamFormatRecords.
inline constexpr std::uint32_t IOCTL_BLK_GET_FORMAT_COUNT = DeviceControlCode(0x80B);
// In: as IOCTL_BLK_GET_FORMAT_COUNT; out: that many StreamFormatRecords (bulk_stream_format.h).
inline constexpr std::uint32_t IOCTL_BLK_GET_FORMATS = DeviceControlCode(0x80C);
// Out: u32, 1 when the device can be switched to native DSD.
inline constexpr std::uint32_t IOCTL_BLK_GET_DSD_SUPPORT = DeviceControlCode(0x80D);
// In: ReserveRecord. Reserves directions against Windows audio and other clients.
inline constexpr std::uint32_t IOCTL_BLK_RESERVE_STREAMS = DeviceControlCode(0x80E);
// No buffers. Releases what this handle reserved.
inline constexpr std::uint32_t IOCTL_BLK_RELEASE_STREAMS = DeviceControlCode(0x80F);
// Out: u32 event counter (always 0).
inline constexpr std::uint32_t IOCTL_BLK_TAKE_COUNTER = DeviceControlCode(0x814);
// In: u32 render margin in frames, up to 32,768.
inline constexpr std::uint32_t IOCTL_BLK_SET_MARGIN = DeviceControlCode(0x815);
// Out: u32 render margin in frames.
inline constexpr std::uint32_t IOCTL_BLK_GET_MARGIN = DeviceControlCode(0x816);

static_assert(IOCTL_BLK_START == 0x222000 && IOCTL_BLK_STOP == 0x222004);
static_assert(IOCTL_BLK_WAIT_TRANSFER_COUNT == 0x222022 && IOCTL_BLK_GET_DEVICE_STRING == 0x222024);
static_assert(IOCTL_BLK_RELEASE_STREAMS == 0x22203C && IOCTL_BLK_TAKE_COUNTER == 0x222050);
static_assert(IOCTL_BLK_GET_MARGIN == 0x222058);

// Input of IOCTL_BLK_RESERVE_STREAMS.
struct ReserveRecord {
  std::uint32_t capture;       // nonzero: reserve the capture direction
  std::uint32_t playback;      // nonzero: reserve the render direction
  std::uint16_t sampleFormat;  // 1: exclusive (DSD streaming), keeping every other user out of both directions
  std::uint16_t padding;
};
static_assert(sizeof(ReserveRecord) == 12);
inline constexpr std::uint16_t kReserveExclusiveFormat = 1;

// The caller's u32 behind IOCTL_BLK_WAIT_TRANSFER_COUNT: incremented (locked) by the driver for every
// completed capture transfer while the request is pending.
using TransferTickCounter = std::uint32_t;

// READ and WRITE data: frames of 32 slots of 32-bit little-endian samples, slot n carrying channel n,
// samples left-justified. Slots of channels the device does not carry read as 0.
inline constexpr std::uint32_t kClientFrameSlots = 32;
inline constexpr std::uint32_t kClientFrameBytes = kClientFrameSlots * 4;
