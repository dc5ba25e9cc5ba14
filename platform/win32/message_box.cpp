/*
 * Records every message box in one process-wide list behind a mutex and answers it at once without
 * showing anything; both entry points reach Show, the ANSI one converting its text first.
 */
#include "platform/win32/message_box.h"

#include <mutex>

#include "platform/win32/ansi_strings.h"

namespace platform::win32 {

namespace {

std::mutex g_lock;
std::vector<MessageBoxRecord>& Shown() {
  static auto* shown = new std::vector<MessageBoxRecord>;
  return *shown;
}

int Show(HWND owner, std::u16string text, std::u16string caption, UINT type) {
  {
    std::lock_guard guard(g_lock);
    Shown().push_back({owner, std::move(text), std::move(caption), type});
  }
  // The low four bits pick the buttons, so icon flags never change the answer; MB_OK and
  // MB_OKCANCEL both give IDOK.
  switch (type & 0xF) {
    case MB_YESNO:
    case 0x3:  // yes, no, cancel
      return IDYES;
    default:
      return IDOK;
  }
}

}  // namespace

// A copy, so callers read it without holding the lock.
std::vector<MessageBoxRecord> MessageBoxesShown() {
  std::lock_guard guard(g_lock);
  return Shown();
}

void ClearMessageBoxes() {
  std::lock_guard guard(g_lock);
  Shown().clear();
}

}  // namespace platform::win32

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  using platform::win32::FromAnsi;
  // A null text becomes empty and a null caption "Error".
  return platform::win32::Show(owner, text ? FromAnsi(text) : u"", caption ? FromAnsi(caption) : u"Error", type);
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return platform::win32::Show(owner, text ? text : u"", caption ? caption : u"Error", type);
}
