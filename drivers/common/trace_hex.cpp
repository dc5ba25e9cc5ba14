/*
 * Writes a byte buffer to the verbose trace as hex, one trace line per sixteen bytes.
 */
#include "drivers/common/trace_hex.h"

#include <cstdio>

#include "drivers/common/driver_trace.h"

void DumpHex(const void* bytes, ULONG length) {
  if (bytes == nullptr) return;
  constexpr ULONG kBytesPerLine = 16;
  const auto* data = static_cast<const UCHAR*>(bytes);
  // Each byte prints as five characters, so a full line uses 80 plus the terminator and fits
  // exactly.
  char line[kBytesPerLine * 5 + 1];
  for (ULONG start = 0; start < length; start += kBytesPerLine) {
    int used = 0;
    for (ULONG i = start; i < length && i < start + kBytesPerLine; ++i)
      used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "0x%02x,", data[i]);
    DriverTrace(TRACE_LEVEL_VERBOSE, "%s", line);
  }
}
