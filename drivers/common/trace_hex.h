// Raw bytes to the software trace, for the drivers' data dumps. Trace only; may run at DISPATCH_LEVEL.
#pragma once

#include "platform/km/nt_types.h"

// "0x%02x," per byte, sixteen to a line.
void DumpHex(const void* bytes, ULONG length);
