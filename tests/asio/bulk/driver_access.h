// The bulk ASIO driver library as a host process reaches it: loaded by path, its class factory asked for
// the driver object; and whether its threads wait.
#pragma once

#include <string>

#include "platform/asio/asio.h"

namespace bulk_asio_test {

// A new driver object's IASIO side (one reference); null when the class factory refuses it.
IASIO* CreateDriver();
// The stored "selected" instance ID.
std::u16string StoredSelection();
// Every thread the driver started is blocked in a wait: what the last step of the clock set off has run.
bool DriverThreadsWait();

}  // namespace bulk_asio_test
