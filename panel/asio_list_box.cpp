#include "panel/asio_list_box.h"

#include "platform/ui/fonts.h"

CAsioListBox::~CAsioListBox() = default;

void CAsioListBox::DrawItem(int item) {
  if (item < 0 || item >= GetCount()) return;
  LOGFONTW description{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(description), &description);
  HFONT bold = nullptr;
  if (*activeIndex_ >= 0 && item == *activeIndex_) {
    description.lfWeight = FW_HEAVY;
    bold = CreateFontIndirectW(&description);
  }
  if (drawnWeights_.size() <= static_cast<size_t>(item)) drawnWeights_.resize(static_cast<size_t>(item) + 1, 0);
  drawnWeights_[static_cast<size_t>(item)] = bold != nullptr ? platform::ui::FontWeight(bold) : description.lfWeight;
  if (bold != nullptr) DeleteObject(bold);
}

int CAsioListBox::drawnWeight(int item) const {
  return item >= 0 && static_cast<size_t>(item) < drawnWeights_.size() ? drawnWeights_[static_cast<size_t>(item)] : 0;
}

void CAsioListBox::repaint() {
  Invalidate();
  drawnWeights_.assign(static_cast<size_t>(std::max(0, GetCount())), 0);
  for (int i = 0; i < GetCount(); ++i) DrawItem(i);
}
