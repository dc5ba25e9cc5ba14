/*
 * Runs the panel's dialog: a device list gathered from both drivers' services, a buffer slider,
 * rate and mode combos, and the per-user "selected" setting naming the active device. Enumeration
 * and settings writes run under the shared settings mutex so the ASIO drivers and the panel do not
 * interleave read-modify-writes. Device arrival and removal come back to the window as WM_APP with
 * wParam 1, which rebuilds the list; wParam 0 rereads the settings. The active device changes only
 * while the session event shows no ASIO host.
 */
#include "panel/control_panel_dialog.h"

#include <iterator>

#include "asio/common/scoped_mutex.h"
#include "asio/common/settings_lock.h"
#include "asio/devinfo/device_notification.h"
#include "include/named_objects.h"
#include "include/settings_keys.h"
#include "panel/debug_output.h"
#include "panel/dialog_template.h"
#include "panel/logo_images.h"
#include "panel/panel_resources.h"
#include "panel/resource_ids.h"
#include "platform/ui/prefix_text.h"

namespace {

using platform::ui::CWnd;
using platform::ui::MessageMapEntry;

CAsioControlPanelDlg& Self(CWnd& w) { return static_cast<CAsioControlPanelDlg&>(w); }

constexpr MessageMapEntry kMessageMap[] = {
    {WM_PAINT, 0, 0,
     [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
       Self(w).OnPaint();
       return 0;
     }},
    {WM_QUERYDRAGICON, 0, 0, [](CWnd& w, WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(Self(w).icon()); }},
    {WM_HSCROLL, 0, 0,
     [](CWnd& w, WPARAM wParam, LPARAM) -> LRESULT {
       Self(w).OnHScroll(LOWORD(wParam), HIWORD(wParam));
       return 0;
     }},
    {WM_COMMAND, LBN_SELCHANGE, IDC_DEVICE_LIST,
     [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
       Self(w).OnSelChangeDevice();
       return 0;
     }},
    {WM_COMMAND, CBN_SELCHANGE, IDC_RATE_COMBO,
     [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
       Self(w).OnSelChangeRate();
       return 0;
     }},
    {WM_APP, 0, 0, [](CWnd& w, WPARAM wParam, LPARAM lParam) { return Self(w).OnSettingsMessage(wParam, lParam); }},
    {WM_DEVICECHANGE, 0, 0, [](CWnd& w, WPARAM wParam, LPARAM lParam) { return Self(w).OnDeviceChange(wParam, lParam); }},
    {WM_DESTROY, 0, 0,
     [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
       Self(w).OnDestroy();
       return 0;
     }},
    {WM_COMMAND, CBN_SELCHANGE, IDC_MODE_COMBO,
     [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
       Self(w).OnSelChangeMode();
       return 0;
     }},
};
constexpr platform::ui::MessageMap kMap = {kMessageMap, std::size(kMessageMap)};

constexpr WCHAR kCreditFace[] = u"Segoe UI";

}  // namespace

// The list box keeps the address of m_activeIndex and reads it at every draw.
CAsioControlPanelDlg::CAsioControlPanelDlg()
    : CDialog(kControlPanelTemplate), m_watcher(HKEY_CURRENT_USER, kUserSettingsKey), m_listBox(&m_activeIndex) {
  m_devices.addServiceName(kIsoServiceName);
  m_devices.addServiceName(kBulkServiceName);
  m_icon = LoadIconW(panelResourceModule(), MAKEINTRESOURCEW(IDI_PROGRAM_ICON));
  m_firstLogo = LoadLogo(IDB_FIRST_LOGO, panelResourceModule());
  m_secondLogo = LoadLogo(IDB_SECOND_LOGO, panelResourceModule());
}

// The owner is cleared before stopping, so no watcher thread calls into a dialog being destroyed.
CAsioControlPanelDlg::~CAsioControlPanelDlg() {
  m_watcher.setOwner(nullptr);
  m_watcher.Stop();
  m_driverWatch.Stop();
  if (m_creditFont != nullptr) DeleteObject(m_creditFont);
  if (m_icon != nullptr) DestroyIcon(m_icon);
}

const platform::ui::MessageMap* CAsioControlPanelDlg::GetMessageMap() const { return &kMap; }

void CAsioControlPanelDlg::DoDataExchange() {
  DDX_Control(IDC_BUFFER_SLIDER, m_slider);
  DDX_Control(IDC_RATE_COMBO, m_rateCombo);
  DDX_Control(IDC_DEVICE_LIST, m_listBox);
  DDX_Control(IDC_MODE_COMBO, m_modeCombo);
}

BOOL CAsioControlPanelDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
  SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));

  LOGFONTW credit{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(credit), &credit);
  // A negative height sets the character height rather than the cell height.
  credit.lfHeight = -9;
  credit.lfOutPrecision = OUT_TT_PRECIS;
  credit.lfQuality = PROOF_QUALITY;
  std::copy(std::begin(kCreditFace), std::end(kCreditFace), credit.lfFaceName);
  m_creditFont = CreateFontIndirectW(&credit);
  ::SendMessageW(GetDlgItem(IDC_CREDIT_LINE), WM_SETFONT, reinterpret_cast<WPARAM>(m_creditFont), TRUE);

  SetWindowText(kControlPanelTitle);

  m_settingsLock = createSharedMutex(kSettingsLockMutexName, true);
  // Without the shared settings lock the dialog ends at once.
  if (m_settingsLock == nullptr) {
    m_driverWatch.Stop();
    closeAndClearHandle(m_settingsLock);
    EndDialog(0);
    return TRUE;
  }
  m_slider.SetRange(0, 31, TRUE);
  FillDeviceList();
  // The owner is set before Start so the first notification already reaches this dialog.
  m_watcher.setOwner(this);
  m_watcher.Start();
  m_deviceNotification = registerDeviceNotification(m_hWnd);
  // A driver watch that fails to start is stopped and the panel runs on without it.
  if (!startDriverWatch()) m_driverWatch.Stop();
  return TRUE;
}

void CAsioControlPanelDlg::OnDestroy() {
  // The watcher's threads stop with the window: none calls back into a dialog being torn down, and none
  // posts to this window's handle once it may be reused.
  m_watcher.setOwner(nullptr);
  m_watcher.Stop();
  m_driverWatch.Stop();
  if (m_deviceNotification != nullptr) UnregisterDeviceNotification(m_deviceNotification);
  m_deviceNotification = nullptr;
  closeAndClearHandle(m_settingsLock);
}

// The buffer is one character wider than the read limit and zero-filled, so the id stays
// terminated even when getSelected fills the whole limit.
void CAsioControlPanelDlg::readSelected(WCHAR (&buffer)[kSelectedIdBufferChars + 1]) {
  std::fill(std::begin(buffer), std::end(buffer), 0);
  m_settings.getSelected(buffer, kSelectedIdBufferChars);
}

bool CAsioControlPanelDlg::sessionHeld() const {
  // Tested by name: the session watch may not exist (yet), and a missing event means no host.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kAsioSessionEventName);
  if (event == nullptr) return false;
  // A zero timeout only tests the state: signalled means a host holds the driver.
  const bool held = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return held;
}

void CAsioControlPanelDlg::FillDeviceList() {
  {
    // The lock covers only enumeration; filling the list runs unlocked.
    ScopedMutex lock(&m_settingsLock);
    enumerateDevices();
  }
  m_listBox.ResetContent();
  for (const auto& device : m_devices.devices)
    m_listBox.AddString(platform::ui::EscapePrefixes(device->description).c_str());
  WCHAR selected[kSelectedIdBufferChars + 1];
  readSelected(selected);
  m_devices.selectByInstanceId(selected);
  // -1 when the stored id names no listed device; then SelectDevice(0) runs with m_shownIndex
  // reset, so with no host the first entry becomes active and is stored as "selected".
  m_activeIndex = m_devices.getCurrentIndex();
  m_shownIndex = -1;
  SelectDevice(m_activeIndex == -1 ? 0 : m_activeIndex);
}

void CAsioControlPanelDlg::SelectDevice(int index) {
  HWND group = GetDlgItem(IDC_SETTING_GROUP);
  // An empty list or a GetCurSel of -1 clears the selection, and no device is active.
  if (index < 0 || index >= m_listBox.GetCount()) {
    m_shownIndex = -1;
    m_listBox.SetCurSel(-1);
    SetWindowTextW(group, u"Setting");
    m_activeIndex = -1;
  } else {
    ScopedMutex lock(&m_settingsLock);
    if (m_listBox.GetCurSel() != index) m_listBox.SetCurSel(index);
    m_shownIndex = index;
    SetWindowTextW(group, m_listBox.GetText(index).c_str());
    // While a host holds the driver the user may view another device, but the active device and
    // the stored "selected" stay as they are.
    if (!sessionHeld() && m_shownIndex != m_activeIndex) {
      m_devices.selectAt(index);
      if (CDevInfo* device = m_devices.getCurrent()) m_settings.setSelected(device->instanceId);
      m_activeIndex = m_shownIndex;
    }
  }
  m_listBox.repaint();
  RefreshRateCombo();
  RefreshLatency();
  FillModeCombo();
}

void CAsioControlPanelDlg::OnSelChangeDevice() { SelectDevice(m_listBox.GetCurSel()); }

LRESULT CAsioControlPanelDlg::OnSettingsMessage(WPARAM wParam, LPARAM) {
  // 1 rebuilds the whole list; any value other than 0 and 1 is ignored.
  if (wParam == 1) {
    FillDeviceList();
    return 0;
  }
  if (wParam != 0) return 0;
  // Rate and latency are refreshed only while the shown device is the active one.
  if (m_shownIndex != -1 && m_shownIndex == m_activeIndex) {
    RefreshRateCombo();
    RefreshLatency();
  }
  if (m_listBox.GetCount() == 0) return 0;
  WCHAR selected[kSelectedIdBufferChars + 1];
  readSelected(selected);
  const int previous = m_activeIndex;
  std::uint32_t touched = 0;
  // When the stored id still names a listed device it becomes active; otherwise the shown device's
  // id is written back so the setting names a present device.
  if (m_devices.findByInstanceId(selected, &touched)) {
    m_devices.selectByInstanceId(selected);
    m_activeIndex = m_devices.getCurrentIndex();
  } else {
    if (m_shownIndex != -1) m_devices.selectAt(m_shownIndex);
    if (CDevInfo* device = m_devices.getCurrent()) m_settings.setSelected(device->instanceId);
    m_activeIndex = m_shownIndex;
  }
  // Repaints only when the active entry moved, so the heavy font follows it.
  if (m_activeIndex != previous) m_listBox.repaint();
  return 0;
}

LRESULT CAsioControlPanelDlg::OnDeviceChange(WPARAM wParam, LPARAM) {
  // Arrival and removal are posted, so the list is rebuilt later rather than inside the
  // notification; other events are only logged.
  if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)
    PostMessageW(m_hWnd, WM_APP, 1, 0);
  else
    debugOutput("device change event 0x%lx\n", static_cast<unsigned long>(wParam));
  return TRUE;
}
