// Driver-wide values of the isochronous driver, chosen once at start and read everywhere without locks.
#include "drivers/iso/driver.h"

POOL_TYPE gPoolType = NonPagedPool;
ULONG gMappingPriorityFlags = 0;
PDRIVER_UNLOAD gPortClassUnload = nullptr;
ULONG gDumpCapture = 0;
