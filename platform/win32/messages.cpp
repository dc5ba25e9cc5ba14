/*
 * Gives each distinct lower-cased name one message number under a single lock. The first new name
 * gets 0xC000 and the next 0xC001. After 0x4000 names no more are taken, which keeps every number
 * within 0xC000..0xFFFF.
 */
#include "platform/win32/messages.h"

#include <map>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/strings.h"

UINT RegisterWindowMessageW(LPCWSTR name) {
  static std::mutex lock;
  static auto* names = new std::map<std::u16string, UINT>;  // names compare without regard to case
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard guard(lock);
  std::u16string key = platform::win32::ToLower(name);
  auto it = names->find(key);
  if (it != names->end()) return it->second;
  if (names->size() >= 0x4000) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT message = 0xC000 + static_cast<UINT>(names->size());
  names->emplace(key, message);
  return message;
}
