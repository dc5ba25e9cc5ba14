/*
 * Keeps a mutex-guarded table of each window's parent, class name and rectangle, fed by
 * RecordWindowGeometry and ForgetWindowGeometry. Rectangle and coordinate queries are answered
 * from it: a top-level client area starts below the frame and caption, and a child adds its offset
 * to its parent's origin. RenderWindow draws a top-level window's frame and caption on a new
 * surface, moves the origin to the client area and draws each direct child by class. It then
 * publishes the surface in g_painting and sends WM_PAINT, so BeginPaint on the window's thread
 * draws onto the same surface. EndPaint deletes only the contexts that BeginPaint created itself.
 */
#include "platform/ui/window_render.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/control_messages.h"
#include "platform/ui/controls.h"

namespace {

// Lookup copies this out, so callers use it without holding the table lock.
struct Geometry {
  HWND parent;
  std::u16string className;
  RECT rect;  // child: in the parent's client area; top-level: 0, 0, client width, client height
};

// `order` holds each key of `windows` once, in first-recorded order; the map alone would iterate
// in handle-value order.
struct GeometryTable {
  std::mutex lock;
  std::map<HWND, Geometry> windows;
  std::vector<HWND> order;
};

// Never destroyed, so the table stays usable during static destruction.
GeometryTable& Table() {
  static auto* table = new GeometryTable;
  return *table;
}

bool Lookup(HWND window, Geometry* out) {
  auto& t = Table();
  std::lock_guard guard(t.lock);
  auto it = t.windows.find(window);
  if (it == t.windows.end()) return false;
  *out = it->second;
  return true;
}

// Returns a snapshot because the mutex is not recursive: callers then run Lookup on each child,
// which takes the same lock. `windows[w]` inserts nothing, because Record and Forget keep both
// containers holding the same keys.
std::vector<HWND> ChildrenOf(HWND parent) {
  auto& t = Table();
  std::lock_guard guard(t.lock);
  std::vector<HWND> children;
  for (HWND w : t.order)
    if (t.windows[w].parent == parent) children.push_back(w);
  return children;
}

// Contexts handed to BeginPaint, per window, while the renderer paints it. The window's WM_PAINT runs on
// its own thread, which may not be the renderer's: the renderer waits in SendMessageW meanwhile.
std::mutex g_paintingLock;
// Guarded by its own mutex, so a WM_PAINT handler can call BeginPaint while another thread holds
// the geometry lock.
std::map<HWND, HDC> g_painting;

HDC PaintingContext(HWND window) {
  std::lock_guard guard(g_paintingLock);
  auto it = g_painting.find(window);
  return it != g_painting.end() ? it->second : nullptr;
}
// A null context removes the entry, so BeginPaint stops finding it.
void SetPaintingContext(HWND window, HDC dc) {
  std::lock_guard guard(g_paintingLock);
  if (dc != nullptr) g_painting[window] = dc;
  else g_painting.erase(window);
}

// The buffer has one extra slot for the terminator and is then cut to the count copied. Example: a
// length of 5 gives a 6-slot buffer, which ends at size 5.
std::u16string TextOf(HWND window) {
  std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

HFONT FontOf(HWND window) { return reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)); }

// The right and bottom edges are exclusive, so 1 is added to include both end points. Example:
// (2,5)-(8,5) fills {2,5,9,6}, which is 7 pixels.
void Line(HDC dc, LONG x0, LONG y0, LONG x1, LONG y1, COLORREF color) {
  const RECT r{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1};
  FillSolidRect(dc, &r, color);
}

// A shadow frame, then highlight lines one pixel right and below it along the top and left.
void Etched(HDC dc, const RECT& r) {
  FrameRect(dc, &r, GetSysColor(COLOR_BTNSHADOW));
  const RECT inner{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
  Line(dc, inner.left, inner.top, inner.right - 3, inner.top, GetSysColor(COLOR_BTNHIGHLIGHT));
  Line(dc, inner.left, inner.top, inner.left, inner.bottom - 3, GetSysColor(COLOR_BTNHIGHLIGHT));
}

// Shadow on the top and left edges, highlight on the last row and column (right - 1, bottom - 1).
void Sunken(HDC dc, const RECT& r) {
  Line(dc, r.left, r.top, r.right - 1, r.top, GetSysColor(COLOR_BTNSHADOW));
  Line(dc, r.left, r.top, r.left, r.bottom - 1, GetSysColor(COLOR_BTNSHADOW));
  Line(dc, r.left, r.bottom - 1, r.right - 1, r.bottom - 1, GetSysColor(COLOR_BTNHIGHLIGHT));
  Line(dc, r.right - 1, r.top, r.right - 1, r.bottom - 1, GetSysColor(COLOR_BTNHIGHLIGHT));
}

void Text(HDC dc, HWND window, const std::u16string& text, RECT r, UINT format, bool enabled) {
  SelectObject(dc, FontOf(window) != nullptr ? static_cast<HGDIOBJ>(FontOf(window)) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
}

// A black frame draws no text; other texts are inset 2 pixels at the sides and 1 pixel at the top
// and bottom, and centred only for SS_CENTER.
void DrawStatic(HDC dc, HWND w, RECT r, DWORD style, bool enabled) {
  if ((style & 0x1F) == SS_BLACKFRAME) {
    FrameRect(dc, &r, RGB(0, 0, 0));
    return;
  }
  if ((style & SS_SUNKEN) != 0) Sunken(dc, r);
  const RECT inside{r.left + 2, r.top + 1, r.right - 2, r.bottom - 1};
  Text(dc, w, TextOf(w), inside, DT_WORDBREAK | ((style & 0x1F) == SS_CENTER ? DT_CENTER : 0), enabled);
}

// The etched frame starts 6 pixels below the top, so it runs through the 13-pixel label band,
// which starts 8 pixels in.
void DrawGroupBox(HDC dc, HWND w, RECT r, bool enabled) {
  Etched(dc, RECT{r.left, r.top + 6, r.right - 1, r.bottom - 1});
  const std::u16string text = TextOf(w);
  RECT label{r.left + 8, r.top, r.right - 8, r.top + 13};
  // The label clears the frame line behind it; its width follows the text.
  SelectObject(dc, FontOf(w) != nullptr ? static_cast<HGDIOBJ>(FontOf(w)) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, OPAQUE);
  SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
  SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &label, DT_SINGLELINE);
}

// Item i starts at top + 2 + i x kListItemHeight and is cut off at bottom - 2. Only ODS_SELECTED
// is ever set, and owner-drawn lists send WM_DRAWITEM to the parent with the item's data.
void DrawListBox(HDC dc, HWND w, RECT r, DWORD style) {
  FillSolidRect(dc, &r, GetSysColor(COLOR_WINDOW));
  if ((style & WS_BORDER) != 0) Sunken(dc, r);
  const auto items = platform::ui::ControlItems(w);
  const int selected = static_cast<int>(SendMessageW(w, LB_GETCURSEL, 0, 0));
  for (size_t i = 0; i < items.size(); ++i) {
    const LONG top = r.top + 2 + static_cast<LONG>(i) * platform::ui::kListItemHeight;
    // Stops at the first item that would start inside the bottom margin.
    if (top >= r.bottom - 2) break;
    DRAWITEMSTRUCT item{ODT_LISTBOX,
                        static_cast<UINT>(GetDlgCtrlID(w)),
                        static_cast<UINT>(i),
                        ODA_DRAWENTIRE,
                        static_cast<int>(i) == selected ? ODS_SELECTED : 0u,
                        w,
                        dc,
                        RECT{r.left + 2, top, r.right - 2, std::min(top + platform::ui::kListItemHeight, r.bottom - 2)},
                        static_cast<ULONG_PTR>(items[i].data)};
    // Reset for every item, because an owner-draw handler or the selection colours can leave the
    // context changed.
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    SetBkMode(dc, OPAQUE);
    if ((style & LBS_OWNERDRAWFIXED) != 0) {
      SendMessageW(GetParent(w), WM_DRAWITEM, static_cast<WPARAM>(GetDlgCtrlID(w)), reinterpret_cast<LPARAM>(&item));
      continue;
    }
    if (item.itemState & ODS_SELECTED) {
      FillSolidRect(dc, &item.rcItem, GetSysColor(COLOR_HIGHLIGHT));
      SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    }
    DrawTextW(dc, items[i].text.c_str(), -1, &item.rcItem, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
}

// Only the edit box, kComboEditHeight tall, is drawn. The text stops 18 pixels short of the right
// edge to leave room for the arrow.
void DrawCombo(HDC dc, HWND w, RECT r, bool enabled) {
  const RECT box{r.left, r.top, r.right, r.top + platform::ui::kComboEditHeight};
  FillSolidRect(dc, &box, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
  FrameRect(dc, &box, GetSysColor(COLOR_BTNSHADOW));
  const auto items = platform::ui::ControlItems(w);
  const int selected = static_cast<int>(SendMessageW(w, CB_GETCURSEL, 0, 0));
  if (selected >= 0 && static_cast<size_t>(selected) < items.size())
    Text(dc, w, items[static_cast<size_t>(selected)].text, RECT{box.left + 4, box.top, box.right - 18, box.bottom},
         DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, enabled);
  // The drop-down arrow.
  const LONG cx = box.right - 9;
  const LONG cy = (box.top + box.bottom) / 2 - 1;
  // Rows cy to cy + 3 are 7, 5, 3 and 1 pixels wide and centred on cx, which forms a downward
  // triangle.
  for (LONG i = 0; i < 4; ++i) Line(dc, cx - 3 + i, cy + i, cx + 3 - i, cy + i, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
}

void DrawTrackbar(HDC dc, HWND w, RECT r, bool enabled) {
  const LONG mid = (r.top + r.bottom) / 2;
  Sunken(dc, RECT{r.left + 4, mid - 2, r.right - 4, mid + 2});
  const int position = static_cast<int>(SendMessageW(w, TBM_GETPOS, 0, 0));
  // Example: for a control 101 pixels wide, a value of 50 from TrackbarPixelFor gives 50 x 93 /
  // 100 = 46, so x = left + 50. The max keeps a zero-width control from dividing by zero.
  const LONG x = r.left + 4 + platform::ui::TrackbarPixelFor(w, position) * (r.right - r.left - 8) / std::max<LONG>(1, r.right - r.left - 1);
  // The thumb is 11 pixels wide and centred on x.
  const RECT thumb{x - 5, r.top + 1, x + 6, r.bottom - 1};
  FillSolidRect(dc, &thumb, GetSysColor(enabled ? COLOR_HIGHLIGHT : COLOR_BTNSHADOW));
}

// Hidden children are skipped. Buttons are drawn only as group boxes, and other classes draw
// nothing.
void DrawChild(HDC dc, HWND w, const Geometry& g) {
  if (!IsWindowVisible(w)) return;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
  const bool enabled = IsWindowEnabled(w) != FALSE;
  const RECT& r = g.rect;
  if (g.className == platform::ui::kStaticClass) DrawStatic(dc, w, r, style, enabled);
  else if (g.className == platform::ui::kButtonClass && (style & 0xF) == BS_GROUPBOX) DrawGroupBox(dc, w, r, enabled);
  else if (g.className == platform::ui::kListBoxClass) DrawListBox(dc, w, r, style);
  else if (g.className == platform::ui::kComboBoxClass) DrawCombo(dc, w, r, enabled);
  else if (g.className == platform::ui::kTrackbarClass) DrawTrackbar(dc, w, r, enabled);
}

}  // namespace

// rcPaint covers the whole client area; for an unknown window it stays zeroed because
// GetClientRect fails.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (paint == nullptr) return nullptr;
  *paint = PAINTSTRUCT{};
  HDC dc = PaintingContext(window);
  // Outside the renderer's paint cycle the window has nothing to draw on: a context without a surface.
  paint->hdc = dc != nullptr ? dc : CreateCompatibleDC(nullptr);
  GetClientRect(window, &paint->rcPaint);
  return paint->hdc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return FALSE;
  // A context that differs from the published one was created by BeginPaint, so only that one is
  // deleted here.
  if (PaintingContext(window) != paint->hdc) DeleteDC(paint->hdc);
  return TRUE;
}

// Only the recorded size is used, so the result always starts at 0, 0.
BOOL GetClientRect(HWND window, LPRECT rect) {
  Geometry g;
  if (rect == nullptr || !Lookup(window, &g)) return FALSE;
  *rect = RECT{0, 0, g.rect.right - g.rect.left, g.rect.bottom - g.rect.top};
  return TRUE;
}

namespace {
// A window's client origin in screen coordinates.
bool ClientOrigin(HWND window, POINT* origin) {
  Geometry g;
  if (!Lookup(window, &g)) return false;
  // Example: a top-level client area starts at (3, 25), so a child recorded at (10, 20) has its
  // origin at (13, 45).
  if (g.parent == nullptr) {
    *origin = POINT{platform::ui::kFrameWidth, platform::ui::kFrameWidth + platform::ui::kCaptionHeight};
    return true;
  }
  POINT parent{};
  if (!ClientOrigin(g.parent, &parent)) return false;
  *origin = POINT{parent.x + g.rect.left, parent.y + g.rect.top};
  return true;
}
}  // namespace

BOOL GetWindowRect(HWND window, LPRECT rect) {
  Geometry g;
  POINT origin{};
  if (rect == nullptr || !Lookup(window, &g) || !ClientOrigin(window, &origin)) return FALSE;
  const LONG w = g.rect.right - g.rect.left;
  const LONG h = g.rect.bottom - g.rect.top;
  // Example: a top-level client area of 200 x 100 gives a window rectangle of 0, 0, 206, 128.
  if (g.parent == nullptr) {
    *rect = RECT{0, 0, w + 2 * platform::ui::kFrameWidth, h + 2 * platform::ui::kFrameWidth + platform::ui::kCaptionHeight};
  } else {
    *rect = RECT{origin.x, origin.y, origin.x + w, origin.y + h};
  }
  return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
  POINT origin{};
  if (point == nullptr || !ClientOrigin(window, &origin)) return FALSE;
  // Example: the screen point (20, 50) becomes (7, 25) for a child whose origin is at (13, 45).
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

namespace platform::ui {

// Recording a window again keeps its drawing position. A null class becomes empty, which matches
// no class the renderer draws.
void RecordWindowGeometry(HWND window, HWND parent, const char16_t* className, int x, int y, int width, int height) {
  auto& t = Table();
  std::lock_guard guard(t.lock);
  if (!t.windows.contains(window)) t.order.push_back(window);
  t.windows[window] = Geometry{parent, className != nullptr ? className : u"", RECT{x, y, x + width, y + height}};
}

// Removes the window from both containers under one lock, which keeps them holding the same keys.
void ForgetWindowGeometry(HWND window) {
  auto& t = Table();
  std::lock_guard guard(t.lock);
  t.windows.erase(window);
  t.order.erase(std::remove(t.order.begin(), t.order.end(), window), t.order.end());
}

HDC RenderWindow(HWND window) {
  Geometry g;
  // Child and unknown windows give null.
  if (!Lookup(window, &g) || g.parent != nullptr) return nullptr;
  RECT outer{};
  GetWindowRect(window, &outer);
  // `outer` starts at 0, 0, so its right and bottom give the surface size, e.g. 206 x 128.
  HDC dc = CreateSurfaceDC(outer.right, outer.bottom);
  FillSolidRect(dc, &outer, GetSysColor(COLOR_ACTIVEBORDER));
  FrameRect(dc, &outer, GetSysColor(COLOR_WINDOWFRAME));
  const RECT caption{kFrameWidth, kFrameWidth, outer.right - kFrameWidth, kFrameWidth + kCaptionHeight};
  FillSolidRect(dc, &caption, GetSysColor(COLOR_ACTIVECAPTION));
  LONG textLeft = caption.left + 6;
  if (auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0))) {
    DrawIcon(dc, caption.left + 3, caption.top + 3, icon);
    // A small icon pushes the title 20 pixels further right.
    textLeft += 20;
  }
  LOGFONTW titleFont{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(titleFont), &titleFont);
  titleFont.lfWeight = FW_BOLD;
  HFONT bold = CreateFontIndirectW(&titleFont);
  SelectObject(dc, bold);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
  const std::u16string title = TextOf(window);
  RECT titleRect{textLeft, caption.top, caption.right - 4, caption.bottom};
  DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &titleRect, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  // The stock font is selected first, so the context no longer holds `bold` when it is deleted.
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  DeleteObject(bold);

  POINT origin{};
  ClientOrigin(window, &origin);
  // Children's rectangles are in client coordinates, and this offset places them inside the frame
  // and below the caption.
  SetOrigin(dc, origin.x, origin.y);
  // A top-level rectangle starts at 0, 0, so its right and bottom are the client size.
  const RECT client{0, 0, g.rect.right, g.rect.bottom};
  FillSolidRect(dc, &client, GetSysColor(COLOR_BTNFACE));
  for (HWND child : ChildrenOf(window)) {
    Geometry cg;
    // Looked up again, so a child forgotten since the snapshot is skipped.
    if (Lookup(child, &cg)) DrawChild(dc, child, cg);
  }
  // WM_PAINT starts with the default font whatever the children left selected.
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  // Published only for the duration of SendMessageW. The renderer waits there while the window's
  // thread runs WM_PAINT, so BeginPaint there returns this surface, and later calls get a context
  // of their own.
  SetPaintingContext(window, dc);
  SendMessageW(window, WM_PAINT, 0, 0);
  SetPaintingContext(window, nullptr);
  // Reset, so the caller sees surface coordinates.
  SetOrigin(dc, 0, 0);
  return dc;
}

bool RenderWindowToPng(HWND window, const char* path) {
  HDC dc = RenderWindow(window);
  if (dc == nullptr) return false;
  // The context is deleted whether or not the write succeeds.
  const bool written = WritePng(dc, path);
  DeleteDC(dc);
  return written;
}

}  // namespace platform::ui
