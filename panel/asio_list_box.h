// The device list: owner-drawn, the active device's entry in a heavy font.
#pragma once

#include <vector>

#include "platform/ui/dialog.h"

class CAsioListBox : public platform::ui::CListBox {
 public:
  explicit CAsioListBox(const int* activeIndex) : activeIndex_(activeIndex) {}
  ~CAsioListBox() override;
  void DrawItem(int item) override;
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  // The font weight each item was last drawn with (0: not drawn yet).
  int drawnWeight(int item) const;
  // Draws every item, as a repaint of the list does.
  void repaint();

 private:
  const int* activeIndex_;
  std::vector<int> drawnWeights_;
};
