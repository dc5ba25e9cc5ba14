// The transfer-mode combo: the modes the hardware mode table offers for the shown device; a choice goes to
// the device first and is stored machine-wide only when the device took it.
#include "panel/control_panel_dialog.h"
#include "panel/debug_output.h"
#include "panel/hardware_modes.h"
#include "panel/resource_ids.h"

void CAsioControlPanelDlg::FillModeCombo() {
  m_modeCombo.ResetContent();
  HWND label = GetDlgItem(IDC_MODE_LABEL);
  CDevInfo* device = m_devices.getAt(m_shownIndex);
  if (device == nullptr) {
    m_modeCombo.EnableWindow(FALSE);
    ::EnableWindow(label, FALSE);
  } else {
    const BOOL supported = device->isTransferModeSupported();
    const HardwareModeEntry& entry = findHardwareModes(device->instanceId);
    for (std::uint32_t i = 0; i < entry.modeCount; ++i) {
      const int item = m_modeCombo.AddString(kTransferModeNames[entry.modes[i]]);
      m_modeCombo.SetItemData(item, static_cast<LPARAM>(entry.modes[i]));
    }
    const DWORD wanted = supported ? readTransferMode() : 0;
    int found = -1;
    for (int i = 0; i < m_modeCombo.GetCount(); ++i)
      if (static_cast<DWORD>(m_modeCombo.GetItemData(i)) == wanted) {
        found = i;
        break;
      }
    if (found < 0) {
      // The stored mode is not offered: store the mode the combo shows, item 0's.
      const DWORD shown = m_modeCombo.GetCount() > 0 ? static_cast<DWORD>(m_modeCombo.GetItemData(0)) : 0;
      writeTransferMode(shown);
      found = 0;
    }
    m_modeCombo.SetCurSel(found);
    m_selectedModeEntry = found;
    const BOOL on = m_modeCombo.GetCount() > 1 && supported ? TRUE : FALSE;
    m_modeCombo.EnableWindow(on);
    ::EnableWindow(label, on);
  }
  ::EnableWindow(GetDlgItem(IDC_SECOND_LOGO), TRUE);
  ShowWindow(GetDlgItem(IDC_CREDIT_LINE), SW_SHOW);
}

void CAsioControlPanelDlg::OnSelChangeMode() {
  const int item = m_modeCombo.GetCurSel();
  const auto mode = static_cast<std::uint32_t>(m_modeCombo.GetItemData(item));
  CDevInfo* device = m_devices.getAt(m_shownIndex);
  if (device != nullptr && item >= 0 && device->setTransferMode(mode)) {
    writeTransferMode(mode);
    m_selectedModeEntry = item;
    return;
  }
  debugOutput("transfer mode %u not taken\n", mode);
  m_modeCombo.SetCurSel(m_selectedModeEntry);
}
