// The Rtl memory helpers.
#pragma once

#include <cstring>

#include "platform/km/nt_types.h"

inline void RtlZeroMemory(void* Destination, SIZE_T Length) { std::memset(Destination, 0, Length); }
inline void RtlFillMemory(void* Destination, SIZE_T Length, UCHAR Fill) {
  std::memset(Destination, Fill, Length);
}
inline void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length) {
  std::memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(void* Destination, const void* Source, SIZE_T Length) {
  std::memmove(Destination, Source, Length);
}
// The number of leading bytes that match.
inline SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  auto a = static_cast<const UCHAR*>(Source1);
  auto b = static_cast<const UCHAR*>(Source2);
  // Stops at the first differing byte, so identical ranges return Length, and a Length of 0
  // returns 0 without reading either pointer.
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}
inline BOOLEAN RtlEqualMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  // A Length of 0 compares equal.
  return static_cast<BOOLEAN>(std::memcmp(Source1, Source2, Length) == 0);
}
inline void RtlSecureZeroMemory(void* Destination, SIZE_T Length) {
  // The stores go through a volatile pointer, so the compiler cannot drop them even when the
  // buffer is never read again.
  volatile UCHAR* p = static_cast<volatile UCHAR*>(Destination);
  while (Length-- != 0) *p++ = 0;
}
