// A bounded copy for data whose size comes from the device or a client.
#pragma once

#include "platform/km/nt_types.h"

// Copies `count` bytes only when they fit `destinationSize`; otherwise copies nothing and writes an
// error trace. May run at DISPATCH_LEVEL.
void CopyMemoryChecked(void* destination, SIZE_T destinationSize, const void* source, SIZE_T count);
