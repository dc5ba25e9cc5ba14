/*
 * Runs dialogs built from templates over the window layer. Create registers the dialog class and
 * makes the window with the CDialog as creation parameter. It then builds each template control at
 * pixel positions scaled from dialog units and sends WM_INITDIALOG. DialogProc finds the object
 * through the window's user data and hands messages to Dispatch, which tries the message map and
 * then Default. EndDialog only sets flags; DoModal's loop watches them and calls Destroy, so the
 * result outlives the window.
 */
#include "platform/ui/dialog.h"

#include <utility>
#include <vector>

namespace platform::ui {
namespace {

constexpr char16_t kDialogClass[] = u"#32770";

// Focus is a per-thread record set by CWnd::SetFocus; no focus messages are sent.
thread_local HWND t_focus = nullptr;

// Rounds to nearest: 50 horizontal units give (50 * 6 + 2) / 4 = 75 pixels, and 14 vertical units
// give (14 * 13 + 4) / 8 = 23.
int MulDivRounded(int value, int numerator, int denominator) {
  return (value * numerator + denominator / 2) / denominator;
}

// Children are found again by the template's ids, and items whose creation failed are skipped.
std::vector<HWND> ChildrenOf(const CDialog& dialog) {
  std::vector<HWND> children;
  const DialogTemplate& t = dialog.Template();
  for (size_t i = 0; i < t.itemCount; ++i)
    if (HWND child = dialog.GetDlgItem(t.items[i].id)) children.push_back(child);
  return children;
}

}  // namespace

int DialogUnitsToPixelsX(int units) { return MulDivRounded(units, kDialogBaseX, 4); }
int DialogUnitsToPixelsY(int units) { return MulDivRounded(units, kDialogBaseY, 8); }

std::u16string CWnd::GetWindowText() const {
  // One extra character holds the terminator; the string is then cut to the count actually copied.
  std::u16string text(static_cast<size_t>(GetWindowTextLengthW(m_hWnd)) + 1, u'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

void CWnd::SetFocus() const { t_focus = m_hWnd; }

HWND GetFocus() { return t_focus; }

std::u16string CListBox::GetText(int index) const {
  // The length comes first, so an out-of-range index returns empty without touching a buffer. The
  // extra character holds the terminator that LB_GETTEXT writes.
  const LRESULT length = SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index));
  if (length < 0) return {};
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::u16string CComboBox::GetLBText(int index) const {
  // Reads the control state directly instead of sending a message. A bad index, or a window
  // without state, gives an empty string.
  const auto items = ControlItems(m_hWnd);
  return index >= 0 && static_cast<size_t>(index) < items.size() ? items[static_cast<size_t>(index)].text
                                                                 : std::u16string();
}

LRESULT CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // Create passes the CDialog as lpCreateParams. Storing it and m_hWnd here makes both available
    // to every later message, WM_INITDIALOG included.
    auto* self = static_cast<CDialog*>(create->lpCreateParams);
    self->m_hWnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return TRUE;
  }
  auto* self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  // Once the pointer is cleared, any later message for the handle gets default handling.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return 0;
  }
  return self->Dispatch(message, wParam, lParam);
}

LRESULT CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_INITDIALOG never consults the map. For other messages the first matching row wins.
  // WM_COMMAND rows must match both notification code and control id; other rows ignore both.
  if (message == WM_INITDIALOG) return OnInitDialog();
  if (const MessageMap* map = GetMessageMap()) {
    for (size_t i = 0; i < map->count; ++i) {
      const MessageMapEntry& e = map->entries[i];
      if (e.message != message) continue;
      if (message == WM_COMMAND && (e.code != HIWORD(wParam) || e.id != LOWORD(wParam))) continue;
      return e.handler(*this, wParam, lParam);
    }
  }
  return Default(message, wParam, lParam);
}

LRESULT CDialog::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // Only code 0 with IDOK or IDCANCEL ends the dialog, with that id as the result; other
      // commands are swallowed.
      if (HIWORD(wParam) == 0 && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) EndDialog(LOWORD(wParam));
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) EndDialog(IDCANCEL);
      return 0;
    case WM_CLOSE: EndDialog(IDCANCEL); return 0;
    case WM_SETICON:
      if (wParam > ICON_BIG) return 0;
      // Answers with the icon that was replaced; a wParam above ICON_BIG is ignored.
      return reinterpret_cast<LRESULT>(std::exchange(icons_[wParam], reinterpret_cast<HICON>(lParam)));
    case WM_GETICON: return wParam <= ICON_BIG ? reinterpret_cast<LRESULT>(icons_[wParam]) : 0;
    case WM_DRAWITEM: {
      // Owner-drawn items go to the control object bound to the control, as the class library reflects them.
      auto* item = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam);
      // The first bound list box whose handle matches the item's window draws it; the answer is
      // FALSE when none matches.
      for (CWnd* control : bound_)
        if (auto* list = dynamic_cast<CListBox*>(control); list != nullptr && item != nullptr && list->m_hWnd == item->hwndItem) {
          list->DrawItem(item);
          return TRUE;
        }
      return FALSE;
    }
    case WM_PAINT: {
      // Pairs BeginPaint with EndPaint and draws nothing.
      PAINTSTRUCT paint;
      BeginPaint(m_hWnd, &paint);
      EndPaint(m_hWnd, &paint);
      return 0;
    }
    default: return DefWindowProcW(m_hWnd, message, wParam, lParam);
  }
}

BOOL CDialog::OnInitDialog() {
  // Controls are bound here, after they exist, so DDX_Control finds their handles.
  DoDataExchange();
  return TRUE;
}

// The window stays until DoModal or the caller runs Destroy.
void CDialog::EndDialog(INT_PTR result) {
  ended_ = true;
  result_ = result;
}

// Enter and Escape pressed anywhere in the dialog become its OK and Cancel commands.
bool CDialog::TranslateDialogKey(const MSG& msg) {
  if (msg.message != WM_KEYDOWN || (msg.wParam != VK_RETURN && msg.wParam != VK_ESCAPE)) return false;
  // Only keys aimed at the dialog or one of its direct children count. The command goes through
  // Dispatch, so a map row for IDOK with code 0 takes it before Default could end the dialog.
  if (msg.hwnd != m_hWnd && GetParent(msg.hwnd) != m_hWnd) return false;
  Dispatch(WM_COMMAND, MAKEWPARAM(msg.wParam == VK_RETURN ? IDOK : IDCANCEL, 0), 0);
  return true;
}

BOOL CDialog::Create() {
  EnsureStandardControlClasses();
  WNDCLASSW c{};
  c.lpfnWndProc = &CDialog::DialogProc;
  c.lpszClassName = kDialogClass;
  RegisterClassW(&c);
  // Reset so one CDialog can be shown again after it has ended.
  ended_ = false;
  result_ = 0;
  const DialogTemplate& t = template_;
  // Created hidden whatever the template says, so nothing is shown if WM_INITDIALOG ends the
  // dialog.
  HWND hwnd = CreateWindowExW(t.exStyle, kDialogClass, t.caption, t.style & ~WS_VISIBLE, 0, 0,
                              DialogUnitsToPixelsX(t.cx), DialogUnitsToPixelsY(t.cy), nullptr, nullptr, nullptr, this);
  if (hwnd == nullptr) {
    result_ = -1;
    return FALSE;
  }
  RecordWindowGeometry(hwnd, nullptr, kDialogClass, 0, 0, DialogUnitsToPixelsX(t.cx), DialogUnitsToPixelsY(t.cy));
  for (size_t i = 0; i < t.itemCount; ++i) {
    const DialogItem& item = t.items[i];
    const int x = DialogUnitsToPixelsX(item.x);
    const int y = DialogUnitsToPixelsY(item.y);
    const int cx = DialogUnitsToPixelsX(item.cx);
    const int cy = DialogUnitsToPixelsY(item.cy);
    HWND child = CreateWindowExW(0, item.windowClass, item.text, WS_CHILD | item.style, x, y, cx, cy, hwnd,
                                 reinterpret_cast<HMENU>(static_cast<LONG_PTR>(item.id)), nullptr, nullptr);
    // A control whose creation fails is skipped, and GetDlgItem then finds nothing for its id.
    if (child != nullptr) RecordWindowGeometry(child, hwnd, item.windowClass, x, y, cx, cy);
  }
  // Sent, not posted, so OnInitDialog has run by the next line.
  SendMessageW(hwnd, WM_INITDIALOG, 0, 0);
  if (ended_) {
    Destroy();
    return FALSE;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  return TRUE;
}

void CDialog::Destroy() {
  if (m_hWnd == nullptr) return;
  // The children are listed before the dialog is destroyed, because finding them goes through the
  // dialog's handle.
  const std::vector<HWND> children = ChildrenOf(*this);
  DestroyWindow(m_hWnd);
  ForgetWindowGeometry(m_hWnd);
  for (HWND child : children) {
    DestroyWindow(child);
    ForgetWindowGeometry(child);
  }
  m_hWnd = nullptr;
  bound_.clear();
}

INT_PTR CDialog::DoModal() {
  // A failed Create returns -1 when no window was made, or the value given to EndDialog during
  // OnInitDialog.
  if (!Create()) return result_;
  MSG msg;
  while (!ended_) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // the loop above this one sees it too
      break;
    }
    // Enter and Escape become commands before normal dispatch.
    if (!TranslateDialogKey(msg)) DispatchMessageW(&msg);
  }
  Destroy();
  return result_;
}

size_t PumpWaitingMessages() {
  size_t count = 0;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // A WM_QUIT stops the pump, is posted again for the caller's loop and is not counted.
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    DispatchMessageW(&msg);
    ++count;
  }
  return count;
}

}  // namespace platform::ui
