// Driver-wide values of the isochronous driver, chosen once at start and read everywhere without locks.
#include "drivers/common/driver_pool.h"

POOL_TYPE gPoolType = NonPagedPool;
ULONG gMappingPriorityFlags = 0;
