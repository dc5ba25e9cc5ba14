// Descriptor ranges of the audio layer, walked with the driver's one bounded walk (DescriptorWalk): a
// descriptor whose bLength is below 2 or runs past the end ends the walk as if the bytes had ended there.
// Fixed-offset reads go through DescByte/DescWord/... with a length check, so nothing reads past a bLength.
#pragma once

#include "drivers/common/descriptor_walk.h"
#include "platform/usb/usb.h"

class DescriptorRange {
 public:
  DescriptorRange() = default;
  DescriptorRange(const UCHAR* begin, const UCHAR* end) : first(begin), last(end < begin ? begin : end) {}

  // The configuration descriptor's own bytes: wTotalLength from its start.
  static DescriptorRange OfConfiguration(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    if (configuration == nullptr) return {};
    const UCHAR* start = reinterpret_cast<const UCHAR*>(configuration);
    return {start, start + configuration->wTotalLength};
  }

  const UCHAR* Begin() const { return first; }
  const UCHAR* End() const { return last; }
  ULONG Length() const { return static_cast<ULONG>(last - first); }

  // `at` when a whole descriptor starts there inside the range, else null.
  const UCHAR* Whole(const UCHAR* at) const {
    if (at == nullptr || first == nullptr) return nullptr;
    DescriptorWalk walk(first, Length(), at);
    return reinterpret_cast<const UCHAR*>(walk.Next()) == at ? at : nullptr;
  }
  const UCHAR* First() const { return Whole(first); }
  // The descriptor after `d` (which must be whole), or null at the end of the walk.
  const UCHAR* Next(const UCHAR* d) const { return Whole(d + d[0]); }

  // Where a walk that starts at the whole descriptor `from` stops: the first later descriptor of type
  // `type`, or the point where the bytes end or stop being whole. Bounds the region of one interface.
  const UCHAR* StopAt(const UCHAR* from, UCHAR type) const {
    if (Whole(from) == nullptr) return from;
    DescriptorWalk walk(first, Length(), from);
    const UCHAR* stop = from;
    for (const USB_COMMON_DESCRIPTOR* d = walk.Next(); d != nullptr; d = walk.Next()) {
      const UCHAR* at = reinterpret_cast<const UCHAR*>(d);
      if (at != from && d->bDescriptorType == type) return at;
      stop = at + d->bLength;  // the region ends after the last whole descriptor
    }
    return stop;
  }

  // The range from `from` (inclusive) to the end, and from the start to `end` (exclusive).
  DescriptorRange From(const UCHAR* from) const { return {from, last}; }
  DescriptorRange Until(const UCHAR* end) const { return {first, end < last ? end : last}; }

  // Range-for support: yields each whole descriptor in order, stopping at the first malformed one.
  class Iterator {
   public:
    Iterator() : walk(nullptr, 0), pos(nullptr) {}
    explicit Iterator(const DescriptorRange& range)
        : walk(range.first, range.Length()), pos(reinterpret_cast<const UCHAR*>(walk.Next())) {}
    const UCHAR* operator*() const { return pos; }
    Iterator& operator++() {
      pos = reinterpret_cast<const UCHAR*>(walk.Next());
      return *this;
    }
    bool operator!=(const Iterator& other) const { return pos != other.pos; }

   private:
    DescriptorWalk walk;
    const UCHAR* pos;
  };
  Iterator begin() const { return Iterator(*this); }
  Iterator end() const { return Iterator(); }

 private:
  const UCHAR* first = nullptr;
  const UCHAR* last = nullptr;
};

// Reads of little-endian fields at fixed offsets; a field that lies past bLength reads as 0.
inline UCHAR DescByte(const UCHAR* d, ULONG offset) {
  return (d != nullptr && offset < d[0]) ? d[offset] : 0;
}
inline USHORT DescWord(const UCHAR* d, ULONG offset) {
  if (d == nullptr || offset + 2 > d[0]) return 0;
  return static_cast<USHORT>(d[offset] | d[offset + 1] << 8);
}
inline ULONG DescTriple(const UCHAR* d, ULONG offset) {
  if (d == nullptr || offset + 3 > d[0]) return 0;
  return static_cast<ULONG>(d[offset]) | static_cast<ULONG>(d[offset + 1]) << 8 |
         static_cast<ULONG>(d[offset + 2]) << 16;
}
inline ULONG DescDword(const UCHAR* d, ULONG offset) {
  if (d == nullptr || offset + 4 > d[0]) return 0;
  return static_cast<ULONG>(d[offset]) | static_cast<ULONG>(d[offset + 1]) << 8 |
         static_cast<ULONG>(d[offset + 2]) << 16 | static_cast<ULONG>(d[offset + 3]) << 24;
}

// Little-endian reads from a request answer the caller has already length-checked.
inline USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline ULONG ReadLe24(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16;
}
inline ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

// An interface descriptor long enough to read, or null.
inline const USB_INTERFACE_DESCRIPTOR* AsInterface(const UCHAR* d) {
  if (d == nullptr || d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || d[0] < sizeof(USB_INTERFACE_DESCRIPTOR))
    return nullptr;
  return reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
}
// An endpoint descriptor long enough to read, or null.
inline const USB_ENDPOINT_DESCRIPTOR* AsEndpoint(const UCHAR* d) {
  if (d == nullptr || d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || d[0] < sizeof(USB_ENDPOINT_DESCRIPTOR))
    return nullptr;
  return reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d);
}

// Criteria of an interface search; -1 matches anything.
struct InterfaceMatch {
  LONG number = -1;
  LONG alternateSetting = -1;
  LONG interfaceClass = -1;
  LONG subclass = -1;
};

// The first interface descriptor in `range` that meets `match`, or null.
inline const USB_INTERFACE_DESCRIPTOR* FindInterface(const DescriptorRange& range,
                                                     const InterfaceMatch& match) {
  for (const UCHAR* d : range) {
    const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d);
    if (i == nullptr) continue;
    if (match.number != -1 && i->bInterfaceNumber != match.number) continue;
    if (match.alternateSetting != -1 && i->bAlternateSetting != match.alternateSetting) continue;
    if (match.interfaceClass != -1 && i->bInterfaceClass != match.interfaceClass) continue;
    if (match.subclass != -1 && i->bInterfaceSubClass != match.subclass) continue;
    return i;
  }
  return nullptr;
}

// The descriptors that belong to the interface descriptor `i`: from it up to the next interface
// descriptor or the end of the walk.
inline DescriptorRange InterfaceRegion(const DescriptorRange& configuration,
                                       const USB_INTERFACE_DESCRIPTOR* i) {
  const UCHAR* start = reinterpret_cast<const UCHAR*>(i);
  return {start, configuration.StopAt(start, USB_INTERFACE_DESCRIPTOR_TYPE)};
}
