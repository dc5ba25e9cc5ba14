// The panel's settings store: every successful per-user write is signalled to a listening isochronous
// ASIO driver.
#pragma once

#include "asio/common/settings_store.h"

class CCplRegUtil : public CmnRegUtil {
 public:
  ~CCplRegUtil() override;
  // 0 after a successful write (and the signal); a failure's result unchanged, nothing signalled.
  int setValue(int id, const void* data, DWORD length) override;
};
