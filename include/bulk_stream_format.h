// The record IOCTL_BLK_GET_FORMATS returns, one per format entry of the chosen direction, for user mode.
// The kernel fills the same 88 bytes from its own data-range image (drivers/bulk/stream_formats.h, whose
// record carries the same name), so kernel code does not include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// One format entry of a direction, as IOCTL_BLK_GET_FORMATS returns them. Bytes 0-83 are a
// KSDATARANGE_AUDIO.
struct StreamFormatRecord {
  std::uint32_t formatSize;
  std::uint32_t flags;
  std::uint32_t sampleSize;
  std::uint32_t reserved;
  std::uint8_t majorFormat[16];  // GUIDs in their in-memory layout
  std::uint8_t subFormat[16];
  std::uint8_t specifier[16];
  std::uint32_t maximumChannels;
  std::uint32_t minimumBitsPerSample;
  std::uint32_t maximumBitsPerSample;
  std::uint32_t minimumSampleFrequency;
  std::uint32_t maximumSampleFrequency;
  std::uint32_t reserved2;  // 0
};
static_assert(sizeof(StreamFormatRecord) == 88);
static_assert(offsetof(StreamFormatRecord, minimumSampleFrequency) == 76);
static_assert(offsetof(StreamFormatRecord, maximumSampleFrequency) == 80);


// Sizes `records` for the `count` a channel's IOCTL_BLK_GET_FORMAT_COUNT answered. False, leaving it empty,
// when one request's 32-bit length could not carry that many or the memory is not there: a count from a
// misbehaving driver must neither wrap the request's length small nor end the process.
inline bool SizeFormatRecords(std::uint32_t count, std::vector<StreamFormatRecord>* records) {
  records->clear();
  if (std::uint64_t{count} * sizeof(StreamFormatRecord) > 0xFFFFFFFFu) return false;
  try {
    records->assign(count, StreamFormatRecord{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
