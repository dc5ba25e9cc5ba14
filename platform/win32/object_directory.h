// The object namespace of named mutexes, events and semaphores. "Global\name" is shared by all sessions;
// "Local\name" and a bare name live in the caller's session ("\Sessions\<n>\BaseNamedObjects"), session 0
// sharing the global directory. Names are case-sensitive; the prefixes are not. An object stays named for
// as long as anything references it.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/objects.h"

namespace platform::win32 {

// Full namespace path of a Win32 object name for a caller in `session`; false with the last error set for
// a name that cannot be used.
bool NamedObjectPath(std::u16string_view name, DWORD session, std::u16string* path);

// Create-or-open as one step: the existing object of that path (`existed` true), or the one `make`
// returns, entered under the path. A null result means `make` failed.
ObjectRef CreateOrOpenNamed(const std::u16string& path, const std::function<ObjectRef()>& make,
                            bool* existed);
ObjectRef LookupNamed(const std::u16string& path);

// Opens a handle of the calling process to `object` for `desired` rights after checking its descriptor
// against the caller's account; null with ERROR_ACCESS_DENIED otherwise.
HANDLE OpenObjectHandle(const ObjectRef& object, ACCESS_MASK desired, bool inherit);

}  // namespace platform::win32
