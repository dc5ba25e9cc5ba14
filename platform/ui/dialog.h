// The dialog framework: windows wrapped by objects, message maps as tables, modal dialogs built from
// templates in dialog units, and control objects bound to a dialog's controls.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/control_messages.h"
#include "platform/ui/controls.h"
#include "platform/ui/window_render.h"
#include "platform/win32/windows.h"

namespace platform::ui {

class CWnd;

// One row of a message map: a plain message, or a WM_COMMAND notification `code` from control `id`.
struct MessageMapEntry {
  UINT message;
  UINT code;
  UINT id;
  LRESULT (*handler)(CWnd& self, WPARAM wParam, LPARAM lParam);
};
struct MessageMap {
  const MessageMapEntry* entries;
  size_t count;
};

class CWnd {
 public:
  virtual ~CWnd() = default;
  virtual const MessageMap* GetMessageMap() const { return nullptr; }
  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL EnableWindow(BOOL enable) const { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  void SetWindowText(const WCHAR* text) const { ::SetWindowTextW(m_hWnd, text); }
  std::u16string GetWindowText() const;
  void SetFocus() const;
  void Invalidate() const { ++repaints_; }
  size_t Repaints() const { return repaints_; }
  HWND m_hWnd = nullptr;

 private:
  mutable size_t repaints_ = 0;
};

// The window with the keyboard focus on the calling thread (its last SetFocus).
HWND GetFocus();

class CListBox : public CWnd {
 public:
  int AddString(const WCHAR* text) const { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  void ResetContent() const { SendMessage(LB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
  int SetCurSel(int index) const { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
  std::u16string GetText(int index) const;
  // Called for each visible item when the list repaints (owner-drawn lists).
  virtual void DrawItem(int item) {}
  // The same with the context and rectangle to draw in, as the dialog passes on WM_DRAWITEM.
  virtual void DrawItem(LPDRAWITEMSTRUCT item) {}
};

class CComboBox : public CWnd {
 public:
  int AddString(const WCHAR* text) const { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  void ResetContent() const { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
  int SetCurSel(int index) const { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
  LPARAM GetItemData(int index) const { return SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index)); }
  int SetItemData(int index, LPARAM data) const { return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), data)); }
  std::u16string GetLBText(int index) const;
};

class CSliderCtrl : public CWnd {
 public:
  void SetRange(int low, int high, BOOL redraw = FALSE) const {
    SendMessage(TBM_SETRANGE, static_cast<WPARAM>(redraw), MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high)));
  }
  int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
  void SetPos(int position) const { SendMessage(TBM_SETPOS, TRUE, position); }
};

// A control of a dialog template; position and size in dialog units.
struct DialogItem {
  int id;
  const char16_t* windowClass;
  const char16_t* text;
  DWORD style;
  short x, y, cx, cy;
};
struct DialogTemplate {
  int id;
  DWORD style;
  DWORD exStyle;
  short cx, cy;
  const char16_t* caption;
  const char16_t* fontFace;
  int pointSize;
  const DialogItem* items;
  size_t itemCount;
};

// Dialog units to pixels for the template's 8-point font: base units 6 x 13.
inline constexpr int kDialogBaseX = 6;
inline constexpr int kDialogBaseY = 13;
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);

class CDialog : public CWnd {
 public:
  explicit CDialog(const DialogTemplate& dialogTemplate) : template_(dialogTemplate) {}
  // Creates the dialog and its controls, runs OnInitDialog and the modal loop until EndDialog, destroys
  // the window; the result given to EndDialog, or -1 when the window cannot be made.
  INT_PTR DoModal();
  // The same in pieces, for a caller that runs its own message loop: Create builds the window and runs
  // OnInitDialog (FALSE when the window cannot be made or the dialog ended during it, already destroyed
  // then); Destroy destroys the window and its controls.
  BOOL Create();
  void Destroy();
  void EndDialog(INT_PTR result);
  INT_PTR Result() const { return result_; }
  const DialogTemplate& Template() const { return template_; }
  bool Ended() const { return ended_; }

 protected:
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange() {}
  // Binds a control object to the dialog's control `id`.
  void DDX_Control(int id, CWnd& control) {
    control.m_hWnd = GetDlgItem(id);
    bound_.push_back(&control);
  }
  // What the framework does for a message the map does not handle.
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
  bool TranslateDialogKey(const MSG& msg);
  const DialogTemplate& template_;
  std::vector<CWnd*> bound_;
  HICON icons_[2] = {};  // small, big
  bool ended_ = false;
  INT_PTR result_ = 0;
};

// Dispatches every message waiting for the calling thread, without waiting; the number dispatched.
size_t PumpWaitingMessages();

}  // namespace platform::ui
