// The isochronous ASIO driver library as a host reaches it: loaded by path into the calling thread's
// process, its class factory asked for the driver object.
#pragma once

#include "platform/asio/asio.h"

namespace testing_iso {

// A new driver object's IASIO side (one reference); null when the library or its factory refuses.
IASIO* CreateLibraryDriver();

}  // namespace testing_iso
