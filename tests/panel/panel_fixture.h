// Small fixtures for the panel: devices as fakes that record what reached them, a dialog whose device list
// comes from those fakes, and an ASIO host that holds the driver's session.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio/common/settings_store.h"
#include "include/named_objects.h"
#include "include/settings_keys.h"
#include "panel/control_panel_dialog.h"
#include "panel/resource_ids.h"
#include "platform/km/registry_roots.h"
#include "platform/km/registry_tree.h"
#include "platform/ui/dialog.h"
#include "platform/win32/windows.h"

namespace testing_panel {

// What a fake device is and what reached it.
struct FakeDeviceState {
  // Only instanceId has no default; AddDevice sets it.
  std::u16string instanceId;
  std::u16string description = u"Test Audio Device";
  std::uint32_t lowest = 44100;
  std::uint32_t highest = 192000;
  std::uint32_t dsd = 0;
  std::uint32_t current = 44100;
  bool readable = true;
  bool refuseRate = false;
  std::uint32_t rateAfterRefusal = 48000;
  bool modeSupported = true;
  bool refuseMode = false;
  // Runs while the device changes its rate (a slow change: the user acts meanwhile).
  std::function<void()> duringRateChange;
  // Every rate handed to setSampleRate, in order, including refused ones.
  std::vector<std::uint32_t> ratesSent;
  std::vector<DWORD> storedRateWhenSent;  // "sampling_rate" at the moment each rate went out
  std::vector<std::uint32_t> modesSent;
  std::vector<DWORD> storedModeWhenSent;  // "xfermode" at the moment each mode went out
};

// The fake copies the state's id, description and rate range into the CDevInfo fields once, at
// construction. The calls below then read and write the shared FakeDeviceState through the
// pointer.
class FakeDevice : public CDevInfo {
 public:
  explicit FakeDevice(FakeDeviceState* state) : state_(state) {
    std::copy(state->instanceId.begin(), state->instanceId.end(), instanceId);
    std::copy(state->description.begin(), state->description.end(), description);
    lowestRate = state->lowest;
    highestRate = state->highest;
    dsdSupported = state->dsd;
  }
  // An unreadable device reports rate 0.
  std::uint32_t getSampleRate() override { return state_->readable ? state_->current : 0; }
  // The rate and the stored "sampling_rate" are recorded before the hook runs, so the record shows
  // the key as it stood when the request left. A refusal still moves the device, to
  // rateAfterRefusal, before returning FALSE.
  BOOL setSampleRate(std::uint32_t rate) override {
    state_->ratesSent.push_back(rate);
    state_->storedRateWhenSent.push_back(CmnRegUtil().getSamplingRate());
    if (state_->duringRateChange) state_->duringRateChange();
    if (state_->refuseRate) {
      state_->current = state_->rateAfterRefusal;
      return FALSE;
    }
    state_->current = rate;
    return TRUE;
  }
  BOOL setTransferMode(std::uint32_t mode) override {
    state_->modesSent.push_back(mode);
    state_->storedModeWhenSent.push_back(readTransferMode());
    return state_->refuseMode ? FALSE : TRUE;
  }
  BOOL isTransferModeSupported() override { return state_->modeSupported ? TRUE : FALSE; }

 private:
  FakeDeviceState* state_;
};

// Each enumeration rebuilds the list from the fixture's vector. Every FakeDevice points at an
// element of that vector, so devices must not be added after Open.
class TestPanelDialog : public CAsioControlPanelDlg {
 public:
  explicit TestPanelDialog(std::vector<FakeDeviceState>* fixture) : fixture_(fixture) {}

 protected:
  BOOL enumerateDevices() override {
    devices().devices.clear();
    for (FakeDeviceState& state : *fixture_) devices().devices.push_back(std::make_unique<FakeDevice>(&state));
    return TRUE;
  }

 private:
  std::vector<FakeDeviceState>* fixture_;
};

// An ASIO host holding the driver: the session mutex owned by the calling thread, the session event set.
class HostSession {
 public:
  // The mutex is created with its creator as initial owner. The event is manual-reset and starts
  // set; SetEvent also sets it if it already existed, because CreateEventW ignores the initial
  // state of an existing event.
  HostSession() {
    mutex_ = CreateMutexW(nullptr, TRUE, kAsioSessionMutexName);
    event_ = CreateEventW(nullptr, TRUE, TRUE, kAsioSessionEventName);
    SetEvent(event_);
  }
  ~HostSession() {
    Leave();
    CloseHandle(event_);
    CloseHandle(mutex_);
  }
  // held_ starts true and is cleared here, so the mutex is released at most once, whether Leave or
  // the destructor comes first.
  void Leave() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
  }

 private:
  HANDLE mutex_;
  HANDLE event_;
  bool held_ = true;
};

// Widens each byte to one char16_t, which keeps only ASCII text as it was.
inline std::u16string ToU16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

class PanelFixture : public ::testing::Test {
 protected:
  // The order matters: the registry tree is emptied, then the base keys, default settings and the
  // machine-wide transfer-mode key are created. readTransferMode and writeTransferMode work on
  // that last key.
  void SetUp() override {
    platform::registry::ResetTree();
    platform::win32::CreateBaseKeys();
    CmnRegUtil().createDefaults();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTransferModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    platform::win32::SetLogicalProcessorCount(1);
    // What the program does first: the trackbar class exists only after this.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
  }
  // The dialog is destroyed while the registry and system info it may still touch are in place,
  // and only then are they reset.
  void TearDown() override {
    Close();
    platform::win32::ResetSystemInfo();
    platform::registry::ResetTree();
  }

  FakeDeviceState& AddDevice(std::u16string id, std::uint32_t current = 44100) {
    FakeDeviceState state;
    state.instanceId = std::move(id);
    state.current = current;
    devices_.push_back(std::move(state));
    return devices_.back();
  }
  // Pump runs the messages that Create posts, so the page is filled before any check.
  void Open() {
    dialog_ = std::make_unique<TestPanelDialog>(&devices_);
    ASSERT_TRUE(dialog_->Create());
    Pump();
  }
  void Close() {
    if (!dialog_) return;
    dialog_->Destroy();
    dialog_.reset();
  }
  static void Pump() { platform::ui::PumpWaitingMessages(); }

  HWND Item(int id) const { return GetDlgItem(dialog_->GetSafeHwnd(), id); }
  // Text longer than 255 characters comes back truncated.
  std::u16string Text(int id) const {
    WCHAR text[256] = {};
    GetWindowTextW(Item(id), text, 256);
    return text;
  }
  bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
  // The device list is a list box and the other selectable controls are combo boxes, each with its
  // own current-selection message.
  int Selected(int id) const {
    const UINT message = id == IDC_DEVICE_LIST ? LB_GETCURSEL : CB_GETCURSEL;
    return static_cast<int>(SendMessageW(Item(id), message, 0, 0));
  }
  std::vector<std::u16string> ComboTexts(int id) const {
    std::vector<std::u16string> texts;
    for (const auto& item : platform::ui::ControlItems(Item(id))) texts.push_back(item.text);
    return texts;
  }
  int SliderPos() const { return static_cast<int>(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0)); }

  static DWORD StoredRate() { return CmnRegUtil().getSamplingRate(); }
  static DWORD StoredIndex() { return CmnRegUtil().getBufferSizeIndex(); }
  static std::u16string StoredSelected() {
    WCHAR text[kSelectedIdBufferChars] = {};
    CmnRegUtil().getSelected(text, kSelectedIdBufferChars);
    return text;
  }
  // Writes one DWORD under the given setting id in the per-user store.
  static void Store(int id, DWORD value) { CmnRegUtil().setValue(id, &value, sizeof value); }
  static void StoreSelected(const std::u16string& id) { CmnRegUtil().setSelected(id.c_str()); }
  // Changes of the per-user settings key so far (each value written counts one).
  static std::uint64_t SettingsWrites() {
    platform::registry::Key key;
    // CreateKey opens the key, or makes it when it is absent, so the count also works before any
    // write.
    platform::registry::Tree().CreateKey(
        nullptr, platform::registry::UserKeyPath() + u"\\" + std::u16string(kUserSettingsKey), &key);
    return platform::registry::Tree().ChangeCount(key, false);
  }

  std::vector<FakeDeviceState> devices_;
  std::unique_ptr<TestPanelDialog> dialog_;
};

}  // namespace testing_panel
