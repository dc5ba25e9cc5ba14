// The unified ASIO driver in front of the bulk ASIO driver, as a host reaches it: both libraries registered
// as their installers do, the unified driver's object created through COM.
#pragma once

#include "platform/asio/asio.h"

namespace bulk_asio_test {

// A new unified driver object (one reference), which loads and initialises the bulk driver as it is made;
// null when COM refuses it. Runs on the calling thread: the clock must move meanwhile.
IASIO* CreateThroughFilter();

}  // namespace bulk_asio_test
