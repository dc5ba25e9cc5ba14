// Windows' Control Panel as a process of its own: it loads an applet, lists its entries (CPL_INIT,
// CPL_GETCOUNT, CPL_INQUIRE with each entry's name and icon from the applet's resources), opens an entry
// as the user's double click does (CPL_DBLCLK), and unloads it (CPL_STOP per entry, CPL_EXIT).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/cpl.h"
#include "platform/win32/windows.h"

namespace sim::hosts {

struct AppletEntry {
  CPLINFO info{};
  std::u16string name;         // string idName, empty when the applet has none
  std::u16string description;  // string idInfo
  bool hasIcon = false;        // icon idIcon found
};

class ControlPanelShell {
 public:
  ControlPanelShell();
  ~ControlPanelShell();  // closes the applet when still open, then ends the process
  ControlPanelShell(const ControlPanelShell&) = delete;
  ControlPanelShell& operator=(const ControlPanelShell&) = delete;

  // The applet files installed besides Control Panel's own (the "Cpls" key's values), as it lists them.
  static std::vector<std::u16string> RegisteredApplets();
  // Loads the applet file and lists its entries; false when it cannot be loaded, has no CPlApplet or
  // refuses CPL_INIT.
  bool Load(const std::u16string& appletPath);
  const std::vector<AppletEntry>& Entries() const { return entries_; }
  LONG Send(UINT message, LPARAM lParam1, LPARAM lParam2);  // any message, as Control Panel would
  LONG Open(size_t entry);                                  // CPL_DBLCLK with the entry's data
  void Close();                                             // CPL_STOP per entry, CPL_EXIT, unload
  // Handles the Control Panel process holds now.
  size_t OpenHandles() const;
  platform::win32::Process& Process() { return *process_; }

 private:
  std::shared_ptr<platform::win32::Process> process_;
  HMODULE applet_ = nullptr;
  APPLET_PROC proc_ = nullptr;
  std::vector<AppletEntry> entries_;
};

}  // namespace sim::hosts
