/*
 * Copies bytes with memmove, so overlapping ranges work, but only after checking the count against
 * the destination's size.
 */
#include "drivers/common/copy_checked.h"

#include <cstring>

#include "drivers/common/driver_trace.h"

void CopyMemoryChecked(void* destination, SIZE_T destinationSize, const void* source, SIZE_T count) {
  if (count > destinationSize) {
    DriverTrace(TRACE_LEVEL_ERROR, "CopyMemoryChecked: %zu bytes do not fit %zu; nothing copied", count,
                destinationSize);
    return;
  }
  // A zero count skips memmove, so neither pointer is touched.
  if (count != 0) std::memmove(destination, source, count);
}
