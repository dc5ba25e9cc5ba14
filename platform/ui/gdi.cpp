/*
 * Implements device contexts over cairo image surfaces. An HDC either owns its surface
 * (CreateSurfaceDC) or borrows the surface of a selected DIB section. Every drawing call opens a
 * short-lived cairo context through Begin, translated by the DC's origin, and destroys it before
 * returning. DIB sections are registered in a global set so SelectObject and DeleteObject can tell
 * them from fonts, which every other object is assumed to be. Text passes through prefix handling,
 * UTF-8 conversion, the logical font mapped onto DejaVu Sans, and line breaking before it is
 * drawn.
 */
#include "platform/ui/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <utility>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/km/rtl_string.h"
#include "platform/ui/prefix_text.h"

// Wraps the surface that a DIB section's pixel pointer points into; it is freed only by
// DeleteBitmap.
struct HBITMAP__ {
  cairo_surface_t* surface;
};
struct HICON__ {
  cairo_surface_t* surface;
};
// Colours and mode are read at draw time, so changing them affects only later calls.
struct HDC__ {
  cairo_surface_t* surface = nullptr;  // owned by the context only when `ownsSurface`
  bool ownsSurface = false;
  // Borrowed: the bitmap keeps ownership of its surface, so DeleteDC leaves that surface alone.
  HBITMAP bitmap = nullptr;
  HFONT font = nullptr;
  COLORREF text = RGB(0, 0, 0);
  COLORREF background = RGB(255, 255, 255);
  int mode = OPAQUE;
  int originX = 0;
  int originY = 0;
};

namespace {

// Guards the bitmap set, which CreateDIBSection, SelectObject and DeleteObject all reach.
std::mutex g_bitmapsLock;
std::set<const void*>& Bitmaps() {
  static auto* bitmaps = new std::set<const void*>;
  return *bitmaps;
}
bool IsBitmap(const void* object) {
  std::lock_guard guard(g_bitmapsLock);
  return Bitmaps().contains(object);
}

void SetColor(cairo_t* cr, COLORREF c) {
  // COLORREF keeps red in the low byte; each channel is scaled from 0–255 to cairo's 0.0–1.0, so
  // RGB(0,120,215) becomes about (0, 0.47, 0.84).
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// A context for drawing in the DC's coordinates; null when nothing is selected to draw on.
cairo_t* Begin(HDC dc) {
  // The caller owns the returned context and must cairo_destroy it; a memory DC with no bitmap
  // selected gives null.
  if (dc == nullptr || dc->surface == nullptr) return nullptr;
  cairo_t* cr = cairo_create(dc->surface);
  cairo_translate(cr, dc->originX, dc->originY);
  return cr;
}

std::string Utf8(std::u16string_view text) { return platform::km::ToUtf8(text.data(), text.size()); }

// The logical font as cairo's face and size: every face is DejaVu Sans Condensed (DejaVu Sans where it is
// missing), weights from 600 are bold. The condensed face comes closest to the widths dialog templates
// were laid out for: with the plain face a label such as "Sampling Rate" wraps in its 46 units.
void ApplyFont(cairo_t* cr, HFONT font) {
  LOGFONTW f{};
  // A null or unknown (for example, already deleted) font falls back to the stock GUI font's
  // description.
  if (font == nullptr || GetObjectW(font, sizeof(f), &f) == 0) GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(f), &f);
  // The requested face name is ignored; only italic and weight carry over, so FW_BOLD and FW_HEAVY
  // draw bold and FW_NORMAL does not.
  cairo_select_font_face(cr, "DejaVu Sans Condensed", f.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         f.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // A negative height is taken as the size itself, a positive one is scaled by three quarters, and
  // zero means 11. For example, -11 gives 11 and 16 gives 12; after the 0.85 below, the stock font
  // draws at 9.35.
  const LONG height = f.lfHeight == 0 ? 11 : (f.lfHeight < 0 ? -f.lfHeight : f.lfHeight * 3 / 4);
  // DejaVu Sans runs wider than the faces it stands in for; a smaller size keeps texts inside the
  // rectangles dialogs were laid out for.
  cairo_set_font_size(cr, static_cast<double>(height) * 0.85);
}

// Splits at each "\n", then, with wordBreak, greedily packs space-separated words into lines no
// wider than width, measured in the font already set on cr. A single word wider than width still
// gets a line of its own and is not cut.
std::vector<std::string> BreakLines(cairo_t* cr, const std::string& text, double width, bool wordBreak) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!wordBreak) {
      lines.push_back(line);
    } else {
      std::string current;
      size_t pos = 0;
      // Using <= gives the last word, which ends at line.size(), one more pass; pos then moves
      // past the end and the loop stops.
      while (pos <= line.size()) {
        size_t space = line.find(' ', pos);
        if (space == std::string::npos) space = line.size();
        std::string candidate = current.empty() ? line.substr(pos, space - pos) : current + " " + line.substr(pos, space - pos);
        cairo_text_extents_t e;
        cairo_text_extents(cr, candidate.c_str(), &e);
        // An empty current means this is the line's first word, which is kept even when it is too
        // wide.
        if (e.x_advance > width && !current.empty()) {
          lines.push_back(current);
          current = line.substr(pos, space - pos);
        } else {
          current = candidate;
        }
        pos = space + 1;
      }
      lines.push_back(current);
    }
    // Text that ends in "\n" runs once more on an empty remainder and so ends with an empty line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Any index not listed, including COLOR_WINDOWTEXT and COLOR_BTNTEXT, gives black.
DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_ACTIVECAPTION: return RGB(0, 84, 166);
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME: return RGB(100, 100, 100);
    case COLOR_CAPTIONTEXT: return RGB(255, 255, 255);
    case COLOR_ACTIVEBORDER: return RGB(180, 180, 180);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    default: return RGB(0, 0, 0);
  }
}

// The argument is ignored; the new context has no surface until a bitmap is selected into it.
HDC CreateCompatibleDC(HDC) { return new HDC__; }

BOOL DeleteDC(HDC dc) {
  if (dc == nullptr) return FALSE;
  // Surfaces borrowed from a bitmap are left for DeleteBitmap to free.
  if (dc->ownsSurface) cairo_surface_destroy(dc->surface);
  delete dc;
  return TRUE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (dc == nullptr || object == nullptr) return nullptr;
  // Only registered DIB sections count as bitmaps; every other non-null object is taken as a font
  // without being looked up.
  if (IsBitmap(object)) {
    HBITMAP previous = dc->bitmap;
    // A surface from CreateSurfaceDC is freed here, so its pixels are lost once a bitmap is
    // selected.
    if (dc->ownsSurface) cairo_surface_destroy(dc->surface);
    dc->ownsSurface = false;
    dc->bitmap = static_cast<HBITMAP>(object);
    dc->surface = dc->bitmap->surface;
    return previous;
  }
  HFONT previous = dc->font;
  dc->font = static_cast<HFONT>(object);
  // A context that never had a font reports the stock GUI font, which ApplyFont also falls back
  // to.
  return previous != nullptr ? previous : GetStockObject(DEFAULT_GUI_FONT);
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
  if (dc == nullptr || type != OBJ_FONT) return nullptr;
  return dc->font != nullptr ? dc->font : GetStockObject(DEFAULT_GUI_FONT);
}

// Each setter returns the previous value through std::exchange.
COLORREF SetTextColor(HDC dc, COLORREF color) { return std::exchange(dc->text, color); }
COLORREF GetTextColor(HDC dc) { return dc->text; }
COLORREF SetBkColor(HDC dc, COLORREF color) { return std::exchange(dc->background, color); }
COLORREF GetBkColor(HDC dc) { return dc->background; }
int SetBkMode(HDC dc, int mode) { return std::exchange(dc->mode, mode); }

void FillSolidRect(HDC dc, const RECT* rect, COLORREF color) {
  // The background colour changes even when nothing gets drawn.
  SetBkColor(dc, color);
  cairo_t* cr = Begin(dc);
  if (cr == nullptr || rect == nullptr) return;
  SetColor(cr, color);
  cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  cairo_fill(cr);
  cairo_destroy(cr);
}

void FrameRect(HDC dc, const RECT* rect, COLORREF color) {
  cairo_t* cr = Begin(dc);
  if (cr == nullptr || rect == nullptr) return;
  SetColor(cr, color);
  cairo_set_line_width(cr, 1);
  // The half-pixel inset centres the 1-pixel stroke on pixels inside rect. For left 0 and right
  // 10, the vertical lines cover columns 0 and 9.
  cairo_rectangle(cr, rect->left + 0.5, rect->top + 0.5, rect->right - rect->left - 1, rect->bottom - rect->top - 1);
  cairo_stroke(cr);
  cairo_destroy(cr);
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  cairo_t* cr = Begin(dc);
  if (cr == nullptr || rect == nullptr) return FALSE;
  SetColor(cr, RGB(0, 0, 0));
  const double dash = 1;
  // A single dash length of 1 alternates one pixel on and one off.
  cairo_set_dash(cr, &dash, 1, 0);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, rect->left + 0.5, rect->top + 0.5, rect->right - rect->left - 1, rect->bottom - rect->top - 1);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return TRUE;
}

int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format) {
  cairo_t* cr = Begin(dc);
  if (cr == nullptr || text == nullptr || rect == nullptr) {
    if (cr != nullptr) cairo_destroy(cr);
    return 0;
  }
  // A negative count means the text is null-terminated.
  std::u16string_view view = count < 0 ? std::u16string_view(text) : std::u16string_view(text, static_cast<size_t>(count));
  // Unless DT_NOPREFIX is given, the text goes through PrefixDisplayText for the "&" prefix rule.
  const std::u16string shown = (format & DT_NOPREFIX) != 0 ? std::u16string(view) : platform::ui::PrefixDisplayText(view);
  // The font must be set first, because the font extents and BreakLines both measure with it.
  ApplyFont(cr, dc->font);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double width = rect->right - rect->left;
  std::vector<std::string> lines = (format & DT_SINGLELINE) != 0
                                       ? std::vector<std::string>{Utf8(shown)}
                                       : BreakLines(cr, Utf8(shown), width, (format & DT_WORDBREAK) != 0);
  // Single-line text skips BreakLines, so any "\n" is drawn as a space.
  if ((format & DT_SINGLELINE) != 0) std::replace(lines[0].begin(), lines[0].end(), '\n', ' ');
  const double lineHeight = fe.height;
  // Also the return value, rounded to the nearest integer: three lines of height 13.2 give 39.6
  // and return 40.
  const double total = lineHeight * static_cast<double>(lines.size());
  double y = rect->top;
  // Vertical centring needs DT_SINGLELINE as well; otherwise text starts at the top. For a rect
  // from 0 to 30 and a 12-high line, drawing starts at y 9.
  if ((format & (DT_SINGLELINE | DT_VCENTER)) == (DT_SINGLELINE | DT_VCENTER))
    y = rect->top + ((rect->bottom - rect->top) - total) / 2;
  // Lines that overflow the rect are clipped but still count toward the returned height.
  cairo_rectangle(cr, rect->left, rect->top, width, rect->bottom - rect->top);
  cairo_clip(cr);
  for (const std::string& line : lines) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, line.c_str(), &e);
    double x = rect->left;
    // DT_CENTER wins when both flags are given; a line wider than rect gets a negative offset and
    // is clipped on both sides.
    if ((format & DT_CENTER) != 0) x = rect->left + (width - e.x_advance) / 2;
    else if ((format & DT_RIGHT) != 0) x = rect->right - e.x_advance;
    // OPAQUE paints the background only behind each line's advance width, not the whole rect.
    if (dc->mode == OPAQUE) {
      SetColor(cr, dc->background);
      cairo_rectangle(cr, x, y, e.x_advance, lineHeight);
      cairo_fill(cr);
    }
    SetColor(cr, dc->text);
    // cairo places text by its baseline, so adding the ascent puts the line's top at y.
    cairo_move_to(cr, x, y + fe.ascent);
    cairo_show_text(cr, line.c_str());
    y += lineHeight;
  }
  cairo_destroy(cr);
  return static_cast<int>(total + 0.5);
}

HICON CreateIconFromPixels(int width, int height, const std::uint32_t* premultipliedArgb) {
  if (width <= 0 || height <= 0 || premultipliedArgb == nullptr) return nullptr;
  // Rows of the cairo surface may be padded to its stride, so they are copied one at a time.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Flushing before direct writes and marking dirty afterwards is what cairo needs for direct
  // pixel access.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y)
    std::copy_n(premultipliedArgb + static_cast<size_t>(y) * static_cast<size_t>(width), width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride)));
  cairo_surface_mark_dirty(s);
  return new HICON__{s};
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  cairo_t* cr = Begin(dc);
  if (cr == nullptr || icon == nullptr) {
    if (cr != nullptr) cairo_destroy(cr);
    return FALSE;
  }
  // Drawn unscaled with its own alpha, at x, y shifted by the DC's origin.
  cairo_set_source_surface(cr, icon->surface, x, y);
  cairo_paint(cr);
  cairo_destroy(cr);
  return TRUE;
}

BOOL DestroyIcon(HICON icon) {
  if (icon == nullptr) return FALSE;
  cairo_surface_destroy(icon->surface);
  delete icon;
  return TRUE;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
  // Only 32-bit uncompressed sections with positive width and negative (top-down) height are
  // accepted.
  if (info == nullptr || usage != DIB_RGB_COLORS || info->bmiHeader.biBitCount != 32 ||
      info->bmiHeader.biCompression != BI_RGB || info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight >= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int width = info->bmiHeader.biWidth;
  const int height = -info->bmiHeader.biHeight;
  // Cairo's ARGB32 is premultiplied native-endian BGRA with stride width * 4 for 32-bit pixels: the
  // section's own layout.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Callers write through bits assuming tightly packed rows, so a surface with any other stride is
  // refused.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_stride(s) != width * 4) {
    cairo_surface_destroy(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* bitmap = new HBITMAP__{s};
  {
    std::lock_guard guard(g_bitmapsLock);
    // Registration is what lets SelectObject and DeleteObject recognise the handle as a bitmap.
    Bitmaps().insert(bitmap);
  }
  if (bits != nullptr) *bits = cairo_image_surface_get_data(s);
  return bitmap;
}


BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend) {
  if (source == nullptr || source->surface == nullptr || sw <= 0 || sh <= 0 || width <= 0 || height <= 0 ||
      blend.BlendOp != AC_SRC_OVER)
    return FALSE;
  cairo_t* cr = Begin(dest);
  if (cr == nullptr) return FALSE;
  // The source may have been written through a DIB section's bits pointer; marking it dirty makes
  // cairo see those writes.
  cairo_surface_mark_dirty(source->surface);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  // Scales source units to destination units, so sw 16 into width 32 doubles. Setting the source
  // at -sx, -sy in that scaled space puts source pixel (sx, sy) at (x, y).
  cairo_scale(cr, static_cast<double>(width) / sw, static_cast<double>(height) / sh);
  cairo_surface_t* drawn = source->surface;
  cairo_surface_t* opaque = nullptr;
  // The RGB24 copy keeps colour only, so every pixel counts as fully opaque.
  if ((blend.AlphaFormat & AC_SRC_ALPHA) == 0) {
    // Without per-pixel alpha the source's alpha byte is ignored.
    opaque = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(drawn),
                                        cairo_image_surface_get_height(drawn));
    cairo_t* copy = cairo_create(opaque);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(copy, drawn, 0, 0);
    cairo_paint(copy);
    cairo_destroy(copy);
    drawn = opaque;
  }
  cairo_set_source_surface(cr, drawn, -sx, -sy);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Scaling samples beyond the source's edge; padding keeps the edge pixels from fading into nothing.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  // SourceConstantAlpha fades the whole image: 255 draws it at full strength and 128 at about
  // half.
  cairo_paint_with_alpha(cr, blend.SourceConstantAlpha / 255.0);
  cairo_destroy(cr);
  if (opaque != nullptr) cairo_surface_destroy(opaque);
  return TRUE;
}

namespace platform::ui {

// The surface starts fully transparent and belongs to the context until DeleteDC or until a bitmap
// is selected.
HDC CreateSurfaceDC(int width, int height) {
  auto* dc = new HDC__;
  dc->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  dc->ownsSurface = true;
  return dc;
}

// Begin applies the origin, so it affects only drawing calls made after this one.
void SetOrigin(HDC dc, int x, int y) {
  dc->originX = x;
  dc->originY = y;
}

std::uint32_t PixelAt(HDC dc, int x, int y) {
  if (dc == nullptr || dc->surface == nullptr) return 0;
  // Flushing makes pending cairo drawing visible in the raw data read below.
  cairo_surface_flush(dc->surface);
  if (x < 0 || y < 0 || x >= SurfaceWidth(dc) || y >= SurfaceHeight(dc)) return 0;
  const unsigned char* row = cairo_image_surface_get_data(dc->surface) +
                             static_cast<size_t>(y) * static_cast<size_t>(cairo_image_surface_get_stride(dc->surface));
  const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
  const std::uint32_t a = p >> 24;
  // A fully transparent pixel gives 0 whatever its colour bits, which also avoids dividing by
  // zero.
  if (a == 0) return 0;
  // Undoes premultiplication with rounding: alpha 128 and a stored 64 give (64*255+64)/128 = 128.
  auto channel = [&](int shift) { return ((((p >> shift) & 0xFF) * 255 + a / 2) / a) << shift; };
  return (a << 24) | channel(16) | channel(8) | channel(0);
}

int SurfaceWidth(HDC dc) { return dc != nullptr && dc->surface != nullptr ? cairo_image_surface_get_width(dc->surface) : 0; }
int SurfaceHeight(HDC dc) { return dc != nullptr && dc->surface != nullptr ? cairo_image_surface_get_height(dc->surface) : 0; }

bool WritePng(HDC dc, const char* path) {
  return dc != nullptr && dc->surface != nullptr && cairo_surface_write_to_png(dc->surface, path) == CAIRO_STATUS_SUCCESS;
}

// Frees a bitmap made by CreateDIBSection; false for anything else.
bool DeleteBitmap(HGDIOBJ object) {
  {
    std::lock_guard guard(g_bitmapsLock);
    // The handle leaves the set under the lock first, so a second DeleteObject on it finds nothing
    // and returns false.
    if (Bitmaps().erase(object) == 0) return false;
  }
  auto* bitmap = static_cast<HBITMAP>(object);
  cairo_surface_destroy(bitmap->surface);
  delete bitmap;
  return true;
}

}  // namespace platform::ui
