// The bulk ASIO driver's per-user settings (the shared store over its own table) and its event set.
#pragma once

#include "asio/common/settings_store.h"
#include "include/settings_table.h"

class CBlkRegUtil : public CmnRegUtil {
 public:
  CBlkRegUtil() : CmnRegUtil(kBulkUserSettingsLayout) {}
  // 0 when the stored value's first `length` bytes equal `data`, 1 when they differ (or `length` is more
  // than the record holds), -1 when the value cannot be read.
  int compareValue(int id, const void* data, DWORD length);
};

// The streaming, listener, settings-changed and quit events of one driver object.
class BlkEventSet {
 public:
  BlkEventSet() = default;
  ~BlkEventSet() { close(); }
  BlkEventSet(const BlkEventSet&) = delete;
  BlkEventSet& operator=(const BlkEventSet&) = delete;

  // All four or none: a failure leaves nothing open.
  bool create();
  void close();
  bool getSettingsHandles(HANDLE* listener, HANDLE* changed, HANDLE* quit) const;
  bool setStreaming(bool on);
  HANDLE quitEvent() const { return quit_; }

 private:
  HANDLE streaming_ = nullptr;
  HANDLE listener_ = nullptr;
  HANDLE changed_ = nullptr;
  HANDLE quit_ = nullptr;
};
