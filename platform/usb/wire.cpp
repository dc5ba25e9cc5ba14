/*
 * Keeps a thread-safe log of control transfers: Record appends under the mutex, and each reader
 * copies out under the same lock, so a test gets a consistent snapshot while the bus keeps
 * recording.
 */
#include "platform/usb/wire.h"

namespace platform::usb {

void Wire::Record(WireRecord record) {
  std::lock_guard guard(lock_);
  records_.push_back(std::move(record));
}

std::vector<WireRecord> Wire::Records() const {
  std::lock_guard guard(lock_);
  return records_;
}

std::vector<SetupPacket> Wire::Setups() const {
  std::lock_guard guard(lock_);
  std::vector<SetupPacket> setups;
  setups.reserve(records_.size());
  for (const auto& r : records_) setups.push_back(r.setup);
  return setups;
}

size_t Wire::Size() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

void Wire::Clear() {
  std::lock_guard guard(lock_);
  records_.clear();
}

}  // namespace platform::usb
