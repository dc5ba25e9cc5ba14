// What a host's callback block allows the stream to call. The stream calls a buffer switch without
// looking, so a block with neither switch is a bad argument to createBuffers, and a host that takes time
// information but left that switch out gets the plain one (and the other way round).
#pragma once

#include "platform/asio/asio.h"

inline bool HostCanSwitch(const ASIOCallbacks* callbacks) {
  return callbacks != nullptr && (callbacks->bufferSwitch != nullptr || callbacks->bufferSwitchTimeInfo != nullptr);
}

// Whether the stream calls bufferSwitchTimeInfo: the host answered kAsioSupportsTimeInfo (`timeInfo`) and
// has that switch, or has no other. Only for a block HostCanSwitch accepts.
inline bool HostSwitchesWithTimeInfo(const ASIOCallbacks& callbacks, bool timeInfo) {
  return callbacks.bufferSwitchTimeInfo != nullptr && (timeInfo || callbacks.bufferSwitch == nullptr);
}
