/*
 * Compares stored settings bytes and manages the bulk driver's events. compareValue reads a record
 * through the shared store and compares it byte by byte. BlkEventSet opens three named events and
 * one unnamed quit event, and gives out the settings handles only while all of them exist.
 */
#include "asio/bulk/blk_settings.h"

#include <cstring>

#include "asio/common/scoped_mutex.h"
#include "include/named_objects.h"

int CBlkRegUtil::compareValue(int id, const void* data, DWORD length) {
  const UserSettingRecord* r = record(id);
  if (r == nullptr || data == nullptr) return -1;
  // The stored value is read into a zero-filled buffer of at least 128 bytes.
  BYTE stored[kSelectedIdBufferChars * 2] = {};
  static_assert(sizeof stored >= 128);
  if (getValue(id, stored, r->size) != 0) return -1;
  // The read comes first, so an unreadable value reports -1 before an oversize length can report
  // 1.
  if (length > r->size) return 1;
  return std::memcmp(stored, data, length) == 0 ? 0 : 1;
}

bool BlkEventSet::create() {
  // Closing first lets create run again without leaking the earlier handles.
  close();
  // The streaming and listener events are manual-reset and stay signalled for every waiter;
  // changed is auto-reset, so each signal releases a single wait.
  streaming_ = CreateEventW(nullptr, TRUE, FALSE, kBulkStreamingEventName);
  listener_ = CreateEventW(nullptr, TRUE, FALSE, kBulkSettingsListenerEventName);
  changed_ = CreateEventW(nullptr, FALSE, FALSE, kBulkSettingsChangedEventName);
  // Because it has no name, the quit event belongs to this object alone.
  quit_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (streaming_ && listener_ && changed_ && quit_) return true;
  close();
  return false;
}

void BlkEventSet::close() {
  closeAndClearHandle(streaming_);
  closeAndClearHandle(listener_);
  closeAndClearHandle(changed_);
  closeAndClearHandle(quit_);
}

bool BlkEventSet::getSettingsHandles(HANDLE* listener, HANDLE* changed, HANDLE* quit) const {
  if (!listener_ || !changed_ || !quit_) return false;
  *listener = listener_;
  *changed = changed_;
  *quit = quit_;
  return true;
}

bool BlkEventSet::setStreaming(bool on) {
  if (!streaming_) return false;
  return (on ? SetEvent(streaming_) : ResetEvent(streaming_)) != FALSE;
}
