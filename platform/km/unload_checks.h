// Internal to the PnP manager: what a driver may leave behind that would still run, or still hold the
// machine's state, once its code is gone. Checked after its unload routine and before its module goes.
#pragma once

#include <cstddef>
#include <string>

namespace platform::km::detail {

struct LeftBehind {
  std::size_t timers = 0;              // still set; taken out of the timer queue
  std::size_t systemThreads = 0;       // still running: the module must stay mapped
  std::size_t resolutionRequests = 0;  // withdrawn
  std::size_t handles = 0;             // closed
};

// One verifier stop, naming `who`, for each kind of thing the module that holds `moduleAddress` left
// behind; then makes each harmless as LeftBehind says.
LeftBehind StopLeftBehind(const std::string& who, const void* moduleAddress);

}  // namespace platform::km::detail
