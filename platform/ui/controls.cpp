/*
 * Implements list boxes, combo boxes and trackbars, plus statics and buttons with no behaviour, as
 * window classes that share one templated procedure. On WM_NCCREATE that procedure allocates a
 * ControlState and keeps it in the window's user data. Later messages fetch it and route to the
 * kind's handler, and WM_NCDESTROY frees it. List and combo handlers share item bookkeeping
 * through a table of message numbers. The parent learns of user input through WM_COMMAND or
 * WM_HSCROLL sent synchronously, and the exported functions read the same state.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/ui/fonts.h"

namespace platform::ui {
namespace {

enum class Kind { ListBox, ComboBox, Static, Button, Trackbar };

// One per control window, owned from WM_NCCREATE to WM_NCDESTROY. selected is -1 for none. width
// is the creation width in pixels and maps trackbar clicks to positions. font is only stored and
// handed back.
struct ControlState {
  Kind kind = Kind::Static;
  std::vector<ListItem> items;
  int selected = -1;
  bool dropped = false;
  int rangeMin = 0;
  int rangeMax = 100;
  int position = 0;
  bool dragging = false;
  int width = 0;
  HFONT font = nullptr;
};

// Null before WM_NCCREATE has run and after WM_NCDESTROY.
ControlState* StateOf(HWND hwnd) { return reinterpret_cast<ControlState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Packs the control id into the low word and the code into the high word, and returns only after
// the parent has handled it.
void Notify(HWND control, WORD code) {
  SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
               reinterpret_cast<LPARAM>(control));
}

// The position is truncated to 16 bits in the high word, so -5 travels as 0xFFFB.
void Scroll(HWND control, UINT code, int position) {
  SendMessageW(GetParent(control), WM_HSCROLL, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(position)),
               reinterpret_cast<LPARAM>(control));
}

// With a zero buffer only the length comes back; otherwise the buffer needs room for size + 1
// characters, the terminator included. index is unsigned, so -1 fails with LB_ERR.
LRESULT CopyItemText(const ControlState& s, WPARAM index, LPARAM buffer) {
  if (index >= s.items.size()) return LB_ERR;
  const std::u16string& text = s.items[index].text;
  if (buffer != 0) {
    auto* out = reinterpret_cast<WCHAR*>(buffer);
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
  }
  return static_cast<LRESULT>(text.size());
}

// The item messages list boxes and combo boxes share, by their own numbers.
struct ItemMessages {
  UINT add, reset, setSelection, getSelection, count, getText;
};
constexpr ItemMessages kListItemMessages = {LB_ADDSTRING, LB_RESETCONTENT, LB_SETCURSEL,
                                            LB_GETCURSEL, LB_GETCOUNT,     LB_GETTEXT};
constexpr ItemMessages kComboItemMessages = {CB_ADDSTRING, CB_RESETCONTENT, CB_SETCURSEL,
                                             CB_GETCURSEL, CB_GETCOUNT,     CB_GETLBTEXT};

// True when `message` is one of them, with its answer in *result. Selecting -1 or past the end clears the
// selection and answers -1 (LB_ERR, CB_ERR), as Windows does.
bool ItemMessage(const ItemMessages& m, ControlState& s, UINT message, WPARAM wParam, LPARAM lParam,
                 LRESULT* result) {
  // Items are appended in call order with data 0 and never sorted; the answer is the new index,
  // e.g. 2 for a third item.
  if (message == m.add) {
    s.items.push_back({reinterpret_cast<const WCHAR*>(lParam), 0});
    *result = static_cast<LRESULT>(s.items.size() - 1);
  } else if (message == m.reset) {
    s.items.clear();
    s.selected = -1;
    *result = 0;
  } else if (message == m.setSelection) {
    // wParam is unsigned, so SetCurSel(-1) arrives as a huge value and clears the selection, as 5
    // does with three items.
    s.selected = wParam < s.items.size() ? static_cast<int>(wParam) : -1;
    *result = s.selected;
  } else if (message == m.getSelection) {
    *result = s.selected;
  } else if (message == m.count) {
    *result = static_cast<LRESULT>(s.items.size());
  } else if (message == m.getText) {
    *result = CopyItemText(s, wParam, lParam);
  } else {
    return false;
  }
  return true;
}

LRESULT ListMessage(HWND hwnd, ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (ItemMessage(kListItemMessages, s, message, wParam, lParam, &result)) return result;
  switch (message) {
    case LB_GETTEXTLEN: return wParam < s.items.size() ? static_cast<LRESULT>(s.items[wParam].text.size()) : LB_ERR;
    case WM_LBUTTONDOWN: {
      if (!IsWindowEnabled(hwnd)) return 0;
      // Rows are kListItemHeight pixels tall from the top with no scrolling, so y = 40 hits item
      // 2. A click below the last item changes nothing.
      const int item = HIWORD(static_cast<ULONG_PTR>(lParam)) / kListItemHeight;
      if (item >= static_cast<int>(s.items.size())) return 0;
      s.selected = item;
      // Only a user's click notifies, only with LBS_NOTIFY set, and only after the selection has
      // moved.
      if ((GetWindowLongPtrW(hwnd, GWL_STYLE) & LBS_NOTIFY) != 0) Notify(hwnd, LBN_SELCHANGE);
      return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// A user's choice: moves the selection and tells the parent.
void Choose(HWND hwnd, ControlState& s, int item) {
  // The dropdown closes even for an item that does not exist, and then the parent hears nothing.
  s.dropped = false;
  if (item < 0 || item >= static_cast<int>(s.items.size())) return;
  s.selected = item;
  Notify(hwnd, CBN_SELCHANGE);
}

LRESULT ComboMessage(HWND hwnd, ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (ItemMessage(kComboItemMessages, s, message, wParam, lParam, &result)) return result;
  switch (message) {
    case CB_SETITEMDATA:
      if (wParam >= s.items.size()) return CB_ERR;
      s.items[wParam].data = lParam;
      return 0;
    case CB_GETITEMDATA: return wParam < s.items.size() ? s.items[wParam].data : CB_ERR;
    case CB_SHOWDROPDOWN: s.dropped = wParam != 0; return TRUE;
    case CB_GETDROPPEDSTATE: return s.dropped ? TRUE : FALSE;
    case WM_LBUTTONDOWN: {
      if (!IsWindowEnabled(hwnd)) return 0;
      const int y = HIWORD(static_cast<ULONG_PTR>(lParam));
      // A closed combo opens on any click. An open one closes on a click in its edit strip, or
      // else picks the row under the click: y = 52 gives (52 - 20) / 16 = 2.
      if (!s.dropped) {
        s.dropped = true;
      } else if (y < kComboEditHeight) {
        s.dropped = false;
      } else {
        Choose(hwnd, s, (y - kComboEditHeight) / kComboItemHeight);
      }
      return 0;
    }
    case WM_KEYDOWN:
      if (!IsWindowEnabled(hwnd)) return 0;
      // Down from no selection picks item 0, and down past the last item only closes the dropdown.
      // Up stops at item 0.
      if (wParam == VK_DOWN) Choose(hwnd, s, s.selected + 1);
      if (wParam == VK_UP && s.selected > 0) Choose(hwnd, s, s.selected - 1);
      return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Maps a client x to a position with rounding over width - 1 pixels (at least 1), after clamping x
// into the channel. Width 201 with range 0..10 gives span 200, and x = 150 yields (1500 + 100) /
// 200 = 8.
int PositionAt(const ControlState& s, int x) {
  const int span = std::max(1, s.width - 1);
  const int clamped = std::clamp(x, 0, span);
  return s.rangeMin + (clamped * (s.rangeMax - s.rangeMin) + span / 2) / span;
}

LRESULT TrackbarMessage(HWND hwnd, ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case TBM_GETPOS: return s.position;
    case TBM_GETRANGEMIN: return s.rangeMin;
    case TBM_GETRANGEMAX: return s.rangeMax;
    case TBM_SETPOS: s.position = std::clamp(static_cast<int>(lParam), s.rangeMin, s.rangeMax); return 0;
    case TBM_SETRANGE:
      // Each half is sign-extended through short, so negative ranges survive MAKELPARAM packing.
      // The position is then pulled into the new range.
      s.rangeMin = static_cast<short>(LOWORD(static_cast<ULONG_PTR>(lParam)));
      s.rangeMax = static_cast<short>(HIWORD(static_cast<ULONG_PTR>(lParam)));
      s.position = std::clamp(s.position, s.rangeMin, s.rangeMax);
      return 0;
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(hwnd)) return 0;
      // A press starts a drag and falls through, so the thumb jumps to the click and TB_THUMBTRACK
      // goes out even when the position is unchanged. Later moves report only changes.
      s.dragging = true;
      [[fallthrough]];
    case WM_MOUSEMOVE: {
      if (!s.dragging) return 0;
      // x is read as a signed short, so a drag left of the control clamps to the minimum instead
      // of wrapping.
      const int to = PositionAt(s, static_cast<short>(LOWORD(static_cast<ULONG_PTR>(lParam))));
      if (to != s.position || message == WM_LBUTTONDOWN) {
        s.position = to;
        Scroll(hwnd, TB_THUMBTRACK, to);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (!s.dragging) return 0;
      s.dragging = false;
      Scroll(hwnd, TB_THUMBPOSITION, s.position);
      Scroll(hwnd, TB_ENDTRACK, 0);
      return 0;
    case WM_KEYDOWN: {
      if (!IsWindowEnabled(hwnd)) return 0;
      UINT code = wParam == VK_RIGHT || wParam == VK_DOWN ? TB_LINEDOWN : TB_LINEUP;
      // Keys other than the four arrows are ignored. Right and down step +1, left and up step -1.
      // At a bound the position stays, but both notifications are still sent.
      if (wParam != VK_RIGHT && wParam != VK_DOWN && wParam != VK_LEFT && wParam != VK_UP) return 0;
      s.position = std::clamp(s.position + (code == TB_LINEDOWN ? 1 : -1), s.rangeMin, s.rangeMax);
      Scroll(hwnd, code, s.position);
      Scroll(hwnd, TB_ENDTRACK, 0);
      return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

template <Kind K>
LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The state takes the creation width so PositionAt and TrackbarPixelFor agree on the channel.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* s = new ControlState;
    s->kind = K;
    s->width = create->cx;
    if (K == Kind::Trackbar) s->rangeMax = 100;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    return TRUE;
  }
  ControlState* s = StateOf(hwnd);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete s;
    return 0;
  }
  // Messages that arrive before WM_NCCREATE get default handling.
  if (s == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  // The font handle is only stored; nothing is redrawn.
  if (message == WM_SETFONT) {
    s->font = reinterpret_cast<HFONT>(wParam);
    return 0;
  }
  if (message == WM_GETFONT) return reinterpret_cast<LRESULT>(s->font);
  switch (K) {
    case Kind::ListBox: return ListMessage(hwnd, *s, message, wParam, lParam);
    case Kind::ComboBox: return ComboMessage(hwnd, *s, message, wParam, lParam);
    case Kind::Trackbar: return TrackbarMessage(hwnd, *s, message, wParam, lParam);
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void Register(const char16_t* name, WNDPROC proc) {
  WNDCLASSW c{};
  c.lpfnWndProc = proc;
  c.lpszClassName = name;
  RegisterClassW(&c);  // already registered in this process: kept
}

}  // namespace

// The trackbar is left out here; InitCommonControlsEx adds it.
void EnsureStandardControlClasses() {
  Register(kListBoxClass, &ControlProc<Kind::ListBox>);
  Register(kComboBoxClass, &ControlProc<Kind::ComboBox>);
  Register(kStaticClass, &ControlProc<Kind::Static>);
  Register(kButtonClass, &ControlProc<Kind::Button>);
}

std::vector<ListItem> ControlItems(HWND control) {
  ControlState* s = StateOf(control);
  // Returns a copy, so later changes to the control do not show in it.
  return s != nullptr ? s->items : std::vector<ListItem>{};
}

int ControlFontWeight(HWND control) {
  ControlState* s = StateOf(control);
  return s != nullptr && s->font != nullptr ? FontWeight(s->font) : 0;
}

bool ComboDropped(HWND combo) {
  ControlState* s = StateOf(combo);
  return s != nullptr && s->dropped;
}

int TrackbarPixelFor(HWND trackbar, int position) {
  ControlState* s = StateOf(trackbar);
  if (s == nullptr || s->rangeMax <= s->rangeMin) return 0;
  // The inverse of PositionAt, truncating. Range 0..10 with width 201 puts position 8 at pixel
  // 160, and PositionAt gives 8 back for 160. The result is 0 when the range is empty or the
  // window has no state.
  return (position - s->rangeMin) * std::max(1, s->width - 1) / (s->rangeMax - s->rangeMin);
}

}  // namespace platform::ui

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls) {
  if (controls == nullptr || controls->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every successful call registers the standard classes; the trackbar class is registered only
  // when ICC_BAR_CLASSES is asked for.
  platform::ui::EnsureStandardControlClasses();
  if ((controls->dwICC & ICC_BAR_CLASSES) != 0)
    platform::ui::Register(platform::ui::kTrackbarClass, &platform::ui::ControlProc<platform::ui::Kind::Trackbar>);
  return TRUE;
}
