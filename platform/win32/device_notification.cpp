/*
 * Keeps window registrations for device-interface changes in a process-wide map keyed by counter
 * handles, and installs Deliver as the I/O manager's interface-state listener on the first
 * registration. For each matching registration, Deliver builds a broadcast record under the lock
 * and stores it in that registration, then posts WM_DEVICECHANGE outside the lock. Unregistering
 * erases the entry and frees its records.
 */
#include "platform/win32/device_notification.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/km/device_interface.h"
#include "platform/km/unknown.h"
#include "platform/win32/last_error.h"
#include "platform/win32/window.h"

namespace {

struct Registration {
  HWND window;
  bool allClasses;
  GUID classGuid;
  // Every record a posted message points to, kept until the registration ends.
  std::deque<std::vector<std::uint8_t>> records;
};

struct Registrations {
  std::mutex lock;
  std::map<ULONG_PTR, std::unique_ptr<Registration>> byHandle;
  // Each registration takes the next counter value as its handle.
  ULONG_PTR next = 0x7D00;
  bool listening = false;
};
Registrations& All() {
  static auto* all = new Registrations;
  return *all;
}

// "\??\USB#..." as user mode names an interface: "\\?\USB#...".
std::u16string UserPath(const std::u16string& link) {
  if (link.rfind(u"\\??\\", 0) == 0) return u"\\\\?\\" + link.substr(4);
  return link;
}

void Deliver(const platform::km::io::DeviceInterface& changed, bool enabled) {
  const std::u16string name = UserPath(changed.symbolicLink);
  auto& all = All();
  std::vector<std::pair<HWND, LPARAM>> posts;
  {
    std::lock_guard guard(all.lock);
    for (auto& [handle, r] : all.byHandle) {
      // A class-specific registration sees only changes whose class GUID equals its own.
      if (!r->allClasses && !IsEqualGUID(r->classGuid, changed.classGuid)) continue;
      // The record size covers the fixed header and the name with its terminator: a 10-character
      // name adds 22 bytes past dbcc_name's offset.
      const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
      // Records are zero-filled and kept in the registration so the posted lParam stays valid
      // after the post; they accumulate with every delivery until unregistration.
      auto& record = r->records.emplace_back(bytes, 0);
      auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
      broadcast->dbcc_size = static_cast<DWORD>(bytes);
      broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      broadcast->dbcc_classguid = changed.classGuid;
      std::memcpy(broadcast->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
      posts.emplace_back(r->window, reinterpret_cast<LPARAM>(broadcast));
    }
  }
  // Posts are made after the lock is released, so PostMessageW is never called while the
  // registrations lock is held.
  for (auto& [window, record] : posts)
    PostMessageW(window, WM_DEVICECHANGE, enabled ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, record);
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  // The low two flag bits select the recipient kind, and only a window handle is accepted.
  if (f == nullptr || f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || (flags & 0x3) != DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND window = static_cast<HWND>(recipient);
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto& all = All();
  std::lock_guard guard(all.lock);
  if (!all.listening) {
    platform::km::io::SetInterfaceStateListener(Deliver);
    all.listening = true;
  }
  const ULONG_PTR handle = all.next++;
  all.byHandle[handle] = std::make_unique<Registration>(
      Registration{window, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, f->dbcc_classguid, {}});
  return reinterpret_cast<HDEVNOTIFY>(handle);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  auto& all = All();
  std::lock_guard guard(all.lock);
  if (all.byHandle.erase(reinterpret_cast<ULONG_PTR>(notification)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
