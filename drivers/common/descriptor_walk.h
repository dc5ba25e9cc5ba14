// Bounded walks over a configuration descriptor as the device sent it. Every descriptor yielded lies
// wholly inside the bytes that were read; a bLength below 2 or a descriptor running past the end ends
// the walk, so a malformed device can neither loop the driver nor make it read past its buffer.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/usb/usb.h"

// True when `size` bytes at `descriptor` lie inside [base, base + length).
inline bool DescriptorFits(const void* base, ULONG length, const void* descriptor, ULONG size) {
  const auto start = reinterpret_cast<ULONG_PTR>(base);
  const auto at = reinterpret_cast<ULONG_PTR>(descriptor);
  return at >= start && at - start <= length && size <= length - (at - start);
}

class DescriptorWalk {
 public:
  // Walks [base, base + length) from its start, or from `from` (which must be a descriptor boundary
  // inside it; anything else yields nothing).
  DescriptorWalk(const void* base, ULONG length, const void* from = nullptr)
      : base_(static_cast<const UCHAR*>(base)), length_(length), offset_(0) {
    if (from != nullptr) {
      offset_ = DescriptorFits(base, length, from, 0)
                    ? static_cast<ULONG>(static_cast<const UCHAR*>(from) - base_)
                    : length;
    }
  }

  // The next whole descriptor, or null at the end or at the first malformed one.
  const USB_COMMON_DESCRIPTOR* Next() {
    if (base_ == nullptr || length_ - offset_ < sizeof(USB_COMMON_DESCRIPTOR)) return Stop();
    const auto* descriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(base_ + offset_);
    const ULONG size = descriptor->bLength;
    if (size < sizeof(USB_COMMON_DESCRIPTOR) || size > length_ - offset_) return Stop();
    offset_ += size;
    return descriptor;
  }

  // Where the walk stands: the offset of the next descriptor it would look at.
  ULONG Offset() const { return offset_; }

 private:
  const USB_COMMON_DESCRIPTOR* Stop() {
    offset_ = length_;
    return nullptr;
  }

  const UCHAR* base_;
  ULONG length_;
  ULONG offset_;
};
