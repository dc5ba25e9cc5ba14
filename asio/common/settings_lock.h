// The settings lock is shared by programs that may run under different accounts or elevation: it is
// created with a descriptor that grants every account only the synchronize and modify-state rights, and
// opened asking for those rights only.
#pragma once

#include "platform/win32/windows.h"

inline constexpr ACCESS_MASK kSharedMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Holds such a descriptor for the lifetime of the object.
class SharedMutexSecurity {
 public:
  SharedMutexSecurity();
  ~SharedMutexSecurity();
  SharedMutexSecurity(const SharedMutexSecurity&) = delete;
  SharedMutexSecurity& operator=(const SharedMutexSecurity&) = delete;

  // Null when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attributes(bool inheritable);

 private:
  PSID world_ = nullptr;
  alignas(8) BYTE acl_[64];
  SECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_;
  bool ready_ = false;
};

// Creates the named mutex not owned with that descriptor, or opens it when it exists; null on failure.
HANDLE createSharedMutex(const WCHAR* name, bool inheritable);
