// The layout of a class 2.0 RANGE answer: a 16-bit count, then that many subranges of three 32-bit
// values (dMIN, dMAX, dRES). Only what the device really sent is ever read.
#pragma once

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac.h"
#include "platform/km/nt_types.h"

// One frequency subrange of a RANGE answer.
struct UacSubrange {
  ULONG dMIN;
  ULONG dMAX;
  ULONG dRES;
};
static_assert(sizeof(UacSubrange) == uac::kSubrangeBytes);

inline ULONG RangeBytes(ULONG subranges) { return uac::kRangeHeaderBytes + uac::kSubrangeBytes * subranges; }

// Subrange `index` of an answer already known to hold it.
inline UacSubrange SubrangeAt(const UCHAR* answer, ULONG index) {
  const UCHAR* at = answer + RangeBytes(index);
  return {ReadLe32(at), ReadLe32(at + 4), ReadLe32(at + 8)};
}

// How many subranges an answer of `received` bytes to a request for `asked` holds: no more than the
// device sent whole, than it announced, or than was asked. 0 for an answer without its count.
inline ULONG UsableSubranges(const UCHAR* answer, ULONG received, ULONG asked) {
  if (received < uac::kRangeHeaderBytes) return 0;
  ULONG n = (received - uac::kRangeHeaderBytes) / uac::kSubrangeBytes;
  if (n > asked) n = asked;
  const ULONG announced = ReadLe16(answer);
  return n < announced ? n : announced;
}

// A rate lies in a subrange on its grid; only a single-rate subrange may have no resolution, a wider one
// with dRES 0 offers nothing.
inline bool SubrangeHolds(const UacSubrange& range, ULONG rate) {
  if (rate < range.dMIN || rate > range.dMAX) return false;
  if (range.dMIN == range.dMAX) return true;
  return range.dRES != 0 && (rate - range.dMIN) % range.dRES == 0;
}
