// Dumps of format records and raw bytes to the software trace. Trace only: nothing here changes
// behaviour. May run at DISPATCH_LEVEL.
#pragma once

#include "drivers/common/trace_hex.h"
#include "platform/km/nt_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/mmreg.h"

namespace drivers::bulk {

void DumpDataRange(const KSDATARANGE_AUDIO* dataRange);
void DumpWaveFormat(const WAVEFORMATEX* waveFormat);

}  // namespace drivers::bulk
