// The ASIO buffer-size slider and its latency text: active device only; each position is stored and
// signalled as the thumb moves.
#include <cstdio>

#include "include/sample_rates.h"
#include "panel/control_panel_dialog.h"
#include "panel/resource_ids.h"

namespace {

constexpr std::uint32_t kHighestBufferIndex = 31;
constexpr std::uint32_t kDefaultBufferIndex = 7;
constexpr WCHAR kNoLatency[] = u"----";

}  // namespace

// Buffer frames for a slider index at a rate: 64-frame steps, scaled by the rate's multiple of its family.
std::uint32_t bufferFrames(std::uint32_t rate, std::uint32_t index) {
  const std::uint32_t base = isDsdRate(rate) ? rate >> kDsdRateShift : rate;
  if (index > kHighestBufferIndex) return 0;
  if (base < 44100) return (index + 1) * 64;
  if (base % 44100 == 0) return (index + 1) * 64 * (base / 44100);
  if (base % 48000 == 0) return (index + 1) * 64 * (base / 48000);
  return 0;
}

void CAsioControlPanelDlg::UpdateLatencyText(BOOL show, std::uint32_t index) {
  HWND text = GetDlgItem(IDC_LATENCY_TEXT);
  // No rate to compute from (nothing shown, or an empty combo): no figures rather than a division by zero.
  if (!show || m_shownRate == 0 || m_rateEntryCount == 0) {
    SetWindowTextW(text, kNoLatency);
    return;
  }
  const std::uint32_t rate = m_shownRate;
  const std::uint32_t frames = bufferFrames(rate, index);
  const bool dsd = isDsdRate(rate);
  const double milliseconds = frames * (dsd ? 32000.0 : 1000.0) / rate;
  const unsigned long samples = dsd ? frames * 32ul : frames;
  char narrow[64];
  std::snprintf(narrow, sizeof(narrow), "%.1lf ms ( %lu samples )", milliseconds, samples);
  WCHAR wide[64];
  size_t i = 0;
  for (; narrow[i] != 0; ++i) wide[i] = static_cast<unsigned char>(narrow[i]);
  wide[i] = 0;
  SetWindowTextW(text, wide);
}

void CAsioControlPanelDlg::RefreshLatency() {
  std::uint32_t index = m_settings.getBufferSizeIndex();
  if (index > kHighestBufferIndex) {
    m_settings.setBufferSizeIndex(kHighestBufferIndex);
    index = kHighestBufferIndex;
  }
  m_bufferSizeIndex = index;
  if (m_shownIndex != -1 && m_shownIndex == m_activeIndex) {
    UpdateLatencyText(TRUE, index);
    m_slider.SetPos(static_cast<int>(index));
    m_slider.EnableWindow(TRUE);
    return;
  }
  SetWindowTextW(GetDlgItem(IDC_LATENCY_TEXT), kNoLatency);
  m_slider.SetPos(0);
  m_slider.EnableWindow(FALSE);
}

void CAsioControlPanelDlg::OnHScroll(UINT code, UINT position) {
  std::uint32_t index;
  switch (code) {
    case TB_THUMBPOSITION:
    case TB_THUMBTRACK: index = position; break;
    case TB_LINEUP:
    case TB_LINEDOWN:
    case TB_PAGEUP:
    case TB_PAGEDOWN:
    case TB_TOP:
    case TB_BOTTOM: index = static_cast<std::uint32_t>(m_slider.GetPos()); break;
    default: Default(WM_HSCROLL, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(position)), 0); return;
  }
  if (index > kHighestBufferIndex) index = kDefaultBufferIndex;
  if (index != m_bufferSizeIndex) {
    m_settings.setBufferSizeIndex(index);
    m_bufferSizeIndex = index;
  }
  UpdateLatencyText(TRUE, index);
  if (code == TB_THUMBPOSITION) {
    m_slider.SetPos(static_cast<int>(index));
    m_slider.EnableWindow(TRUE);
  }
  Default(WM_HSCROLL, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(position)), 0);
}
