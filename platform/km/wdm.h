// What kernel-mode code of the package includes: the kernel core, the I/O manager, the registry, device
// interfaces and the PnP manager's public part.
#pragma once

#include "platform/km/device_interface.h"
#include "platform/km/io.h"
#include "platform/km/kernel.h"
#include "platform/km/registry.h"
