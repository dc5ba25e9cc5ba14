// The sample-rate combo: filled from the shown device's range, locked while the active device runs a DSD
// rate an ASIO host stored; a choice is stored first (active device) and then sent to the device.
#include "asio/common/scoped_mutex.h"
#include "include/sample_rates.h"
#include "panel/control_panel_dialog.h"
#include "panel/debug_output.h"
#include "panel/resource_ids.h"

// Starts the selection index at one past the last entry, so a rate that matches nothing leaves
// m_selectedRateEntry equal to m_rateEntryCount and leaves the combo's selection unchanged. It
// returns true only on a match.
bool CAsioControlPanelDlg::selectRateEntry(std::uint32_t rate) {
  m_selectedRateEntry = static_cast<int>(m_rateEntryCount);
  for (std::uint32_t i = 0; i < m_rateEntryCount; ++i)
    if (m_rateEntries[i] == rate) {
      m_selectedRateEntry = static_cast<int>(i);
      m_rateCombo.SetCurSel(m_selectedRateEntry);
      return true;
    }
  return false;
}

void CAsioControlPanelDlg::RefreshRateCombo() {
  ScopedMutex lock(&m_settingsLock);
  // When no device is shown (-1), the list is emptied and stays disabled.
  if (m_shownIndex == -1) {
    FillRateCombo(0, 0, 0, 0, FALSE);
    return;
  }
  CDevInfo* device = m_devices.getAt(m_shownIndex);
  if (device == nullptr) {
    debugOutput("no device at index %d\n", m_shownIndex);
    FillRateCombo(0, 0, 0, 0, FALSE);
    return;
  }
  const std::uint32_t stored = m_settings.getSamplingRate();
  const std::uint32_t current = device->getSampleRate();
  std::uint32_t rate;
  BOOL enable = TRUE;
  bool apply = false;
  // The cases are tried in order. A device reporting no rate (0) shows the stored rate, locked. A
  // device other than the active one shows its own rate. The active device with a stored DSD rate
  // shows it locked. Otherwise a stored rate that differs from the device's is sent. Example:
  // active device at 48000 with 96000 stored shows 96000 and applies it.
  if (current == 0) {
    rate = stored;
    enable = FALSE;
    apply = true;
  } else if (m_shownIndex != m_activeIndex) {
    rate = current;
  } else if (isDsdRate(stored)) {
    rate = stored;
    enable = FALSE;
  } else if (stored == current) {
    rate = current;
  } else {
    rate = stored;
    apply = true;
  }
  // FillRateCombo may itself call ApplySampleRate when `rate` is not among the entries it lists.
  FillRateCombo(rate, device->lowestRate, device->highestRate, device->dsdSupported, enable);
  if (apply) ApplySampleRate(rate, FALSE);
}

void CAsioControlPanelDlg::FillRateCombo(std::uint32_t rate, std::uint32_t lowest, std::uint32_t highest,
                                         std::uint32_t dsdSupported, BOOL enable) {
  m_rateCombo.EnableWindow(FALSE);
  m_rateCombo.ResetContent();
  m_rateEntryCount = 0;
  // If `lowest` matches no table entry, `first` stays at the table's end and no PCM entry is
  // listed.
  size_t first = std::size(kPcmRateNames);
  for (size_t i = 0; i < std::size(kPcmRateNames); ++i)
    if (kPcmRateNames[i].rate == lowest) {
      first = i;
      break;
    }
  for (size_t i = first; i < std::size(kPcmRateNames) && kPcmRateNames[i].rate <= highest; ++i) {
    m_rateCombo.AddString(kPcmRateNames[i].text);
    m_rateEntries[m_rateEntryCount++] = kPcmRateNames[i].rate;
  }
  // DSD entries are listed only when the combo is filled locked (`enable` FALSE).
  if (dsdSupported != 0 && !enable) {
    for (const SampleRateName& dsd : kDsdRateNames) {
      m_rateCombo.AddString(dsd.text);
      m_rateEntries[m_rateEntryCount++] = dsd.rate;
    }
  }
  if (m_rateEntryCount != 0) {
    m_shownRate = rate;
    // A rate missing from the list falls back to the first entry, keeping that rate even if the
    // device refuses it.
    if (!selectRateEntry(rate)) ApplySampleRate(m_rateEntries[0], TRUE);
  }
  // A single entry leaves the combo and its label disabled, since there is nothing to choose.
  const BOOL on = m_rateEntryCount >= 2 && enable ? TRUE : FALSE;
  m_rateCombo.EnableWindow(on);
  ::EnableWindow(GetDlgItem(IDC_RATE_LABEL), on);
}

void CAsioControlPanelDlg::ApplySampleRate(std::uint32_t rate, BOOL keepOnRefusal) {
  ScopedMutex lock(&m_settingsLock);
  // Only the active shown device writes the stored setting.
  const bool active = m_shownIndex != -1 && m_shownIndex == m_activeIndex;
  if (active && rate != m_settings.getSamplingRate()) {
    m_settings.setSamplingRate(rate);
    RefreshLatency();
  }
  CDevInfo* device = m_devices.getAt(m_shownIndex);
  if (device == nullptr) {
    debugOutput("no device to take rate %u\n", rate);
    rate = m_shownRate;
  } else if (device->getSampleRate() != 0 &&
             !device->setSampleRate(isDsdRate(rate) ? rate >> kDsdRateShift : rate) && !keepOnRefusal) {
    // On refusal the device's reported rate wins, or the last shown rate when it reports 0. With
    // keepOnRefusal the requested rate stays. DSD rates go to the device shifted right by
    // kDsdRateShift.
    const std::uint32_t reported = device->getSampleRate();
    rate = reported != 0 ? reported : m_shownRate;
    if (active) {
      m_settings.setSamplingRate(rate);
      RefreshLatency();
    }
  }
  m_shownRate = rate;
  if (!selectRateEntry(rate) && m_rateEntryCount != 0 && !m_applyingFirstEntry) {
    // The first entry is tried once per call: when it cannot be shown either (no device), the nested call
    // must not fall back again.
    m_applyingFirstEntry = true;
    ApplySampleRate(m_rateEntries[0], TRUE);
    m_applyingFirstEntry = false;
  }
}

void CAsioControlPanelDlg::OnSelChangeRate() {
  ScopedMutex lock(&m_settingsLock);
  const BOOL wasEnabled = m_rateCombo.IsWindowEnabled();
  m_rateCombo.EnableWindow(FALSE);
  // No selection or an out-of-range index becomes rate 0.
  const int item = m_rateCombo.GetCurSel();
  const std::uint32_t rate =
      item >= 0 && static_cast<std::uint32_t>(item) < m_rateEntryCount ? m_rateEntries[item] : 0;
  ApplySampleRate(rate, FALSE);
  // Input given while a slow device changed its rate is dropped, not replayed onto the new state.
  MSG msg;
  // Repeats until one pass removes nothing from either the keyboard or the mouse range.
  bool removed = true;
  while (removed) {
    removed = false;
    while (PeekMessageW(&msg, m_hWnd, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) removed = true;
    while (PeekMessageW(&msg, m_hWnd, WM_MOUSEFIRST, WM_MOUSEHWHEEL, PM_REMOVE)) removed = true;
  }
  // Restores the enabled state captured before the combo was disabled.
  m_rateCombo.EnableWindow(wasEnabled);
  m_rateCombo.SetFocus();
}
