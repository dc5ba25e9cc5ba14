// Driver-wide values of the isochronous driver, chosen once at start and read everywhere without locks.
#include "drivers/iso/driver.h"

// Declared by the shared pool helpers, which every driver file uses.
POOL_TYPE gPoolType = NonPagedPool;
ULONG gMappingPriorityFlags = 0;

namespace drivers::iso {

PDRIVER_UNLOAD gPortClassUnload = nullptr;
ULONG gDumpCapture = 0;

}  // namespace drivers::iso
