// The control panel's one window: the device list of both kernel drivers with the active device drawn
// bold, and the settings of the device shown in the group box (rate, ASIO buffer size, transfer mode).
#pragma once

#include <cstdint>
#include <memory>

#include "asio/devinfo/dev_info_list.h"
#include "asio/devinfo/device_notification.h"
#include "panel/asio_list_box.h"
#include "panel/cpl_reg_util.h"
#include "panel/registry_notify.h"
#include "platform/ui/dialog.h"
#include "platform/ui/fonts.h"
#include "platform/ui/gdiplus.h"

class CAsioControlPanelDlg;

// ASIO buffer frames for slider index `index` at `rate` (a DSD rate counts as rate / 32); 0 for an index
// above 31 or a rate of neither the 44.1 kHz nor the 48 kHz family.
std::uint32_t bufferFrames(std::uint32_t rate, std::uint32_t index);

// Watches the ASIO session: while no host holds the driver it turns a stored DSD rate back into PCM.
struct DriverWatch {
  ~DriverWatch() { Stop(); }
  void Stop();
  CAsioControlPanelDlg* owner = nullptr;
  HANDLE thread = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE sessionMutex = nullptr;
  HANDLE sessionEvent = nullptr;
};

class CAsioControlPanelDlg : public platform::ui::CDialog {
 public:
  CAsioControlPanelDlg();
  ~CAsioControlPanelDlg() override;
  const platform::ui::MessageMap* GetMessageMap() const override;

  // Device list and selection.
  void FillDeviceList();
  void SelectDevice(int index);
  void OnSelChangeDevice();
  LRESULT OnSettingsMessage(WPARAM wParam, LPARAM lParam);
  LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);
  void OnDestroy();
  static DWORD DriverWatchThread(LPVOID parameter);

  // Rate, buffer size and transfer mode.
  void RefreshRateCombo();
  void FillRateCombo(std::uint32_t rate, std::uint32_t lowest, std::uint32_t highest, std::uint32_t dsdSupported,
                     BOOL enable);
  void ApplySampleRate(std::uint32_t rate, BOOL keepOnRefusal);
  void OnSelChangeRate();
  void UpdateLatencyText(BOOL show, std::uint32_t index);
  void RefreshLatency();
  void OnHScroll(UINT code, UINT position);
  void FillModeCombo();
  void OnSelChangeMode();

  // Painting: the icon when minimised, else the default painting and both logos.
  void OnPaint();
  // Draws `image` into the placeholder control `id`, centred, never enlarged; a disabled placeholder is
  // filled with the dialog's face colour.
  void DrawLogo(int id, Gdiplus::Bitmap* image);

  // Read-only views for the drawing code and tests.
  HICON icon() const { return m_icon; }
  const Gdiplus::Bitmap* firstLogo() const { return m_firstLogo.get(); }
  const Gdiplus::Bitmap* secondLogo() const { return m_secondLogo.get(); }
  int shownIndex() const { return m_shownIndex; }
  int activeIndex() const { return m_activeIndex; }
  std::uint32_t shownRate() const { return m_shownRate; }
  std::uint32_t bufferSizeIndex() const { return m_bufferSizeIndex; }
  const std::uint32_t* rateEntries() const { return m_rateEntries; }
  std::uint32_t rateEntryCount() const { return m_rateEntryCount; }
  int selectedRateEntry() const { return m_selectedRateEntry; }
  int selectedModeEntry() const { return m_selectedModeEntry; }
  CDevInfoList& devices() { return m_devices; }
  bool sessionWatchRunning() const { return m_driverWatch.thread != nullptr; }
  HFONT creditFont() const { return m_creditFont; }
  const CAsioListBox& listBox() const { return m_listBox; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange() override;
  // Rebuilds the device list from the system (under the settings lock).
  virtual BOOL enumerateDevices() { return m_devices.enumerateDevices(); }

 private:
  bool startDriverWatch();
  // Makes the first entry equal to `rate` the selected one and selects its item; false (selected entry =
  // count) when no entry holds it.
  bool selectRateEntry(std::uint32_t rate);
  // The instance id stored as "selected", or empty.
  void readSelected(WCHAR (&buffer)[kSelectedIdBufferChars + 1]);
  bool sessionHeld() const;

  HICON m_icon = nullptr;
  std::unique_ptr<Gdiplus::Bitmap> m_firstLogo;
  std::unique_ptr<Gdiplus::Bitmap> m_secondLogo;
  CRegistryNotify m_watcher;
  HDEVNOTIFY m_deviceNotification = nullptr;
  DriverWatch m_driverWatch;
  HFONT m_creditFont = nullptr;
  platform::ui::CSliderCtrl m_slider;
  platform::ui::CComboBox m_rateCombo;
  CAsioListBox m_listBox;
  HANDLE m_settingsLock = nullptr;
  CDevInfoList m_devices;
  CCplRegUtil m_settings;
  int m_shownIndex = -1;
  int m_activeIndex = -1;
  std::uint32_t m_rateEntries[15] = {};
  std::uint32_t m_rateEntryCount = 0;
  int m_selectedRateEntry = -1;
  std::uint32_t m_shownRate = 0;
  std::uint32_t m_bufferSizeIndex = 0;
  int m_selectedModeEntry = 0;
  bool m_applyingFirstEntry = false;
  platform::ui::CComboBox m_modeCombo;
};
