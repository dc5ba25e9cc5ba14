/*
 * Keeps GDI-style logical fonts in a process-wide table keyed by synthetic handles, plus one fixed
 * stock GUI font that lives outside the table. CreateFontIndirectW stores a copy of the LOGFONTW,
 * GetObjectW reads it back (or the stock description), and DeleteObject tries the drawing code's
 * bitmaps before erasing a font. All table access goes through one mutex.
 */
#include "platform/ui/fonts.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace platform::ui {
namespace {

struct FontTable {
  std::mutex lock;
  std::map<HFONT, LOGFONTW> fonts;
  // Handle counter, bumped by 0x10 before each use, so the first font gets 0x3A0010 and no font
  // ever equals the stock handle, which works out to 0x3A0000.
  ULONG_PTR next = 0x3A0000;
};

FontTable& Fonts() {
  static auto* table = new FontTable;  // outlives every window that may still hold a font
  return *table;
}

const LOGFONTW& StockGuiFont() {
  static const LOGFONTW font = [] {
    LOGFONTW f{};
    f.lfHeight = -11;
    f.lfWeight = FW_NORMAL;
    const char16_t face[] = u"MS Shell Dlg";
    std::memcpy(f.lfFaceName, face, sizeof(face));
    return f;
  }();
  return font;
}

HFONT StockHandle() { return reinterpret_cast<HFONT>(static_cast<ULONG_PTR>(0x3A0010 - 0x10)); }

}  // namespace

int FontWeight(HFONT font) {
  LOGFONTW f{};
  // Also answers for the stock handle, which gives FW_NORMAL.
  return GetObjectW(font, sizeof(f), &f) != 0 ? f.lfWeight : 0;
}

size_t LiveFonts() {
  std::lock_guard guard(Fonts().lock);
  return Fonts().fonts.size();
}

}  // namespace platform::ui

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (font == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& t = platform::ui::Fonts();
  std::lock_guard guard(t.lock);
  t.next += 0x10;
  auto handle = reinterpret_cast<HFONT>(t.next);
  t.fonts[handle] = *font;
  return handle;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
  LOGFONTW f{};
  // The stock handle is checked first because it is never stored in the table, so DeleteObject
  // returns FALSE for it.
  if (object == platform::ui::StockHandle()) {
    f = platform::ui::StockGuiFont();
  } else {
    auto& t = platform::ui::Fonts();
    std::lock_guard guard(t.lock);
    auto it = t.fonts.find(static_cast<HFONT>(object));
    if (it == t.fonts.end()) return 0;
    f = it->second;
  }
  // The lookup comes before the buffer check, so an unknown object and a too-small buffer both
  // give 0.
  if (buffer == nullptr || size < static_cast<int>(sizeof(f))) return 0;
  std::memcpy(buffer, &f, sizeof(f));
  return sizeof(f);
}

BOOL DeleteObject(HGDIOBJ object) {
  if (platform::ui::DeleteBitmap(object)) return TRUE;
  auto& t = platform::ui::Fonts();
  std::lock_guard guard(t.lock);
  return t.fonts.erase(static_cast<HFONT>(object)) != 0 ? TRUE : FALSE;
}

HGDIOBJ GetStockObject(int index) { return index == DEFAULT_GUI_FONT ? platform::ui::StockHandle() : nullptr; }
