/*
 * Wraps the shared settings store so that each successful write also signals that the settings
 * changed.
 */
#include "panel/cpl_reg_util.h"

#include "asio/common/settings_events.h"

CCplRegUtil::~CCplRegUtil() = default;

int CCplRegUtil::setValue(int id, const void* data, DWORD length) {
  const int result = CmnRegUtil::setValue(id, data, length);
  if (result != 0) return result;
  signalSettingsChanged();
  return 0;
}
