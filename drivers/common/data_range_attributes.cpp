#include "drivers/common/stream_format_tables.h"

// The attribute list that follows the last data range on Windows 8.1 and later.
KSATTRIBUTE gSignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0,
                                              KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
static PKSATTRIBUTE gDataRangeAttributes[] = {&gSignalProcessingModeAttribute};
KSATTRIBUTE_LIST gDataRangeAttributeList = {RTL_NUMBER_OF(gDataRangeAttributes), gDataRangeAttributes};

