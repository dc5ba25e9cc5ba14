// Driver-wide values of the isochronous driver, chosen once at start and read everywhere without locks.
#include "drivers/iso/driver.h"

namespace drivers::iso {

PDRIVER_UNLOAD gPortClassUnload = nullptr;
ULONG gDumpCapture = 0;

}  // namespace drivers::iso
