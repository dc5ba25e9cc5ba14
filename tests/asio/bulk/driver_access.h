// The bulk ASIO driver library as a host process reaches it: loaded by path, its class factory asked for
// the driver object.
#pragma once

#include <string>

#include "platform/asio/asio.h"

namespace bulk_asio_test {

// A new driver object's IASIO side (one reference); null when the class factory refuses it.
IASIO* CreateDriver();
// The stored "selected" instance ID.
std::u16string StoredSelection();

}  // namespace bulk_asio_test
