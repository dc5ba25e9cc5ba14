// Windows as pictures: the geometry the dialog framework gives each window, the paint cycle (BeginPaint
// hands a window's WM_PAINT the context the renderer draws on), owner-drawn items, and the whole window,
// frame and caption included, drawn onto one surface or written to a PNG file.
#pragma once

#include "platform/ui/gdi.h"

inline constexpr UINT WM_GETICON = 0x007F;

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);

BOOL GetClientRect(HWND window, LPRECT rect);
// Screen coordinates: a top-level window's frame starts at the screen's origin.
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL ScreenToClient(HWND window, POINT* point);

inline constexpr UINT ODT_LISTBOX = 2;
inline constexpr UINT ODA_DRAWENTIRE = 1;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_FOCUS = 0x0010;
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;

namespace platform::ui {

// Frame width and caption height of a top-level window with a caption.
inline constexpr int kFrameWidth = 3;
inline constexpr int kCaptionHeight = 22;

// Where a window lies: a child's rectangle in its parent's client coordinates, or a top-level window's
// client size; `className` picks how the renderer draws a child. Children are drawn in the order recorded.
void RecordWindowGeometry(HWND window, HWND parent, const char16_t* className, int x, int y, int width, int height);
void ForgetWindowGeometry(HWND window);

// Draws a top-level window (frame, caption with its small icon and title, client background, visible
// children, then the window's own WM_PAINT) on a new surface; null for an unknown window. Call on the
// window's thread or any other (the window's own thread answers the messages). The caller deletes the
// context.
HDC RenderWindow(HWND window);
bool RenderWindowToPng(HWND window, const char* path);

}  // namespace platform::ui
