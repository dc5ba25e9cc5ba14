// The namespace of this driver's code, for the shared headers of drivers/common that are compiled against
// each driver's own classes (the entity base, the entity calls, the setup walk, the filter build): they
// open it too. This driver's headers that include one of them include this first.
#pragma once

#define ORVANE_DRIVER_NAMESPACE drivers::iso
