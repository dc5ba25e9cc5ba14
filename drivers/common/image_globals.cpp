// The driver-wide values of the code both drivers share, one set per driver image. Each shipped driver
// compiles this file in; both drivers' white-box libraries use one library of it instead, so that a program
// can hold both (two definitions of one global in a process would be one object to the loader, and a fault
// to AddressSanitizer).
#include "drivers/common/data_range_image.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/terminal_types.h"
#include "platform/km/kernel.h"

POOL_TYPE gPoolType = NonPagedPool;
ULONG gMappingPriorityFlags = 0;

REGHANDLE gTraceHandle = 0;

namespace {

KSATTRIBUTE gSignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE gDataRangeAttributes[] = {&gSignalProcessingModeAttribute};

KSDATARANGE MakeBridgeRange() {
  KSDATARANGE range;
  RtlZeroMemory(&range, sizeof(range));
  range.FormatSize = sizeof(KSDATARANGE);
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  return range;
}

}  // namespace

KSATTRIBUTE_LIST gDataRangeAttributeList = {RTL_NUMBER_OF(gDataRangeAttributes), gDataRangeAttributes};

KSDATARANGE gBridgeDataRange = MakeBridgeRange();
PKSDATARANGE gBridgeDataRanges[1] = {&gBridgeDataRange};
