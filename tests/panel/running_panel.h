// The control-panel program as the user meets it on the simulated machine: started as the applet starts
// it, found by its window, closed with its close box; and whether the device's driver serves a rate.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "include/settings_keys.h"
#include "panel/program_launch.h"
#include "platform/km/device_interface.h"
#include "platform/ks/ksmedia.h"
#include "platform/win32/windows.h"
#include "sim/hosts/panel_user.h"
#include "sim/machine/machine.h"

namespace testing_panel {

using sim::hosts::PanelUser;

// A wave subdevice serves `rate` (its reference string ends "_<rate>").
inline bool WaveSubdeviceAt(const std::u16string& rate) {
  for (const auto& i : platform::km::io::DeviceInterfaces(&KSCATEGORY_AUDIO))
    if (i.referenceString.size() > rate.size() &&
        i.referenceString.compare(i.referenceString.size() - rate.size(), rate.size(), rate) == 0)
      return true;
  return false;
}

inline HWND PanelWindowOf(DWORD processId) {
  for (;;) {
    for (HWND w : platform::win32::TopLevelWindows()) {
      WCHAR text[64] = {};
      GetWindowTextW(w, text, 64);
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == processId && std::u16string(text) == kControlPanelTitle && IsWindowVisible(w)) return w;
    }
    std::this_thread::yield();
  }
}

// The program started as the applet starts it; Close() closes the dialog as the user does and waits for the
// process to end with 0.
class RunningPanel {
 public:
  RunningPanel() {
    std::u16string program = sim::machine::kControlPanelProgramPath;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(program.c_str(), program.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info_);
    if (started_) window_ = PanelWindowOf(info_.dwProcessId);
  }
  ~RunningPanel() {
    if (started_) Close();
  }
  bool Started() const { return started_; }
  HWND Item(int id) const { return GetDlgItem(window_, id); }
  HWND Window() const { return window_; }
  void Close() {
    started_ = false;
    PanelUser::CloseDialog(window_);
    WaitForSingleObject(info_.hProcess, INFINITE);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(info_.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
  HWND window_ = nullptr;
};

}  // namespace testing_panel
