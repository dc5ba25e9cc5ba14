/*
 * Draws the device list with the active entry in a heavy font and records, per item, the weight it
 * was last drawn with, which drawnWeight reports (0 for an item not drawn since the last repaint).
 * activeIndex_ points at an index the owner keeps and is read afresh on every draw, so a change
 * there shows only after the next draw. The owner-draw overload paints a real item; the int
 * overload only works out the weight from the default GUI font, and repaint walks every item
 * through it.
 */
#include "panel/asio_list_box.h"

#include "platform/ui/fonts.h"

CAsioListBox::~CAsioListBox() = default;

void CAsioListBox::DrawItem(int item) {
  // Indexes outside the list are ignored, so the weight table never grows past the list's count.
  if (item < 0 || item >= GetCount()) return;
  LOGFONTW description{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(description), &description);
  HFONT bold = nullptr;
  // A negative active index means no device is active, so no item gets the heavy font.
  if (*activeIndex_ >= 0 && item == *activeIndex_) {
    description.lfWeight = FW_HEAVY;
    bold = CreateFontIndirectW(&description);
  }
  if (drawnWeights_.size() <= static_cast<size_t>(item)) drawnWeights_.resize(static_cast<size_t>(item) + 1, 0);
  // The weight is read back from the created font; when none was made, the weight in the
  // description stands instead.
  drawnWeights_[static_cast<size_t>(item)] = bold != nullptr ? platform::ui::FontWeight(bold) : description.lfWeight;
  if (bold != nullptr) DeleteObject(bold);
}

void CAsioListBox::DrawItem(LPDRAWITEMSTRUCT item) {
  if (item == nullptr || GetCount() <= 0 || static_cast<int>(item->itemID) >= GetCount()) return;
  const std::u16string text = GetText(static_cast<int>(item->itemID));
  HDC dc = item->hDC;
  const COLORREF oldText = GetTextColor(dc);
  const COLORREF oldBackground = GetBkColor(dc);
  COLORREF fill = oldBackground;
  if ((item->itemState & ODS_SELECTED) != 0) {
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    fill = GetSysColor(COLOR_HIGHLIGHT);
  }
  FillSolidRect(dc, &item->rcItem, fill);
  if ((item->itemState & ODS_FOCUS) != 0) DrawFocusRect(dc, &item->rcItem);
  HFONT bold = nullptr;
  HGDIOBJ oldFont = nullptr;
  const bool active = *activeIndex_ >= 0 && static_cast<int>(item->itemID) == *activeIndex_;
  if (active) {
    LOGFONTW description{};
    // The bold font is built from whatever font the DC already holds, so only the weight differs
    // from neighbouring items.
    GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof(description), &description);
    description.lfWeight = FW_HEAVY;
    bold = CreateFontIndirectW(&description);
    oldFont = SelectObject(dc, bold);
  }
  RECT r = item->rcItem;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_VCENTER);
  if (bold != nullptr) {
    SelectObject(dc, oldFont);
    DeleteObject(bold);
  }
  // Colours are put back so the DC leaves as it came in.
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBackground);
  if (drawnWeights_.size() <= item->itemID) drawnWeights_.resize(item->itemID + 1, 0);
  drawnWeights_[item->itemID] = active ? FW_HEAVY : FW_NORMAL;
}

int CAsioListBox::drawnWeight(int item) const {
  return item >= 0 && static_cast<size_t>(item) < drawnWeights_.size() ? drawnWeights_[static_cast<size_t>(item)] : 0;
}

// Invalidate queues a real repaint; the table is zeroed to the current count first so stale
// entries of removed items vanish, then each item is redrawn.
void CAsioListBox::repaint() {
  Invalidate();
  // max keeps a negative count from becoming a huge size.
  drawnWeights_.assign(static_cast<size_t>(std::max(0, GetCount())), 0);
  for (int i = 0; i < GetCount(); ++i) DrawItem(i);
}
