// The isochronous driver's software-trace provider. Trace points carry no behaviour.
#pragma once

#include "drivers/common/driver_trace.h"

namespace drivers::iso {

// {A08E1BB5-8DC5-4530-B110-19A881225838}
inline constexpr GUID kIsoTraceControlGuid = {
    0xA08E1BB5, 0x8DC5, 0x4530, {0xB1, 0x10, 0x19, 0xA8, 0x81, 0x22, 0x58, 0x38}};

}  // namespace drivers::iso
