// Device contexts drawing on cairo image surfaces: system colours, solid fills, text in a logical font
// with the "&" prefix rule, icons, device-independent bitmaps and AlphaBlend of a premultiplied source.
// DejaVu Sans stands in for every face a dialog asks for ("MS Shell Dlg", "Segoe UI").
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ui/fonts.h"
#include "platform/win32/windows.h"

struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using COLORREF = DWORD;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

inline constexpr int COLOR_ACTIVECAPTION = 2;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_CAPTIONTEXT = 9;
inline constexpr int COLOR_ACTIVEBORDER = 10;
inline constexpr int COLOR_HIGHLIGHT = 13;
inline constexpr int COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
DWORD GetSysColor(int index);

inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_WORDBREAK = 0x0010;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_NOPREFIX = 0x0800;

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// A memory context, not tied to a surface until a bitmap is selected into it.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Selects a font or a bitmap; the one selected before, null when there was none.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT type);
inline constexpr UINT OBJ_FONT = 6;
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
// Fills with the background colour, which it sets (the class library's CDC::FillSolidRect).
void FillSolidRect(HDC dc, const RECT* rect, COLORREF color);
BOOL DrawFocusRect(HDC dc, const RECT* rect);
// Draws one-pixel frame lines (`color`) around the inside of `rect`.
void FrameRect(HDC dc, const RECT* rect, COLORREF color);
// Lines break at "\n" and, with DT_WORDBREAK, at spaces; the "&" prefix rule applies unless DT_NOPREFIX.
// The height of the text drawn.
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);

// Icons: images with alpha, drawn at their own size.
HICON CreateIconFromPixels(int width, int height, const std::uint32_t* premultipliedArgb);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
BOOL DestroyIcon(HICON icon);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  DWORD bmiColors[1];
};
inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;
// 32-bit top-down sections only; `bits` receives premultiplied BGRA rows (stride width * 4).
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);

struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};
inline constexpr BYTE AC_SRC_OVER = 0x00;
inline constexpr BYTE AC_SRC_ALPHA = 0x01;
// Source pixels are premultiplied when AC_SRC_ALPHA is given; the source rectangle is scaled to the
// destination's.
BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend);

namespace platform::ui {

// A context drawing on a new white-less (transparent) ARGB surface of the given size.
HDC CreateSurfaceDC(int width, int height);
// Moves the context's origin, as a parent's painting does for a child.
void SetOrigin(HDC dc, int x, int y);
// The surface's pixel, straight (unpremultiplied) 0xAARRGGBB; 0 outside.
std::uint32_t PixelAt(HDC dc, int x, int y);
int SurfaceWidth(HDC dc);
int SurfaceHeight(HDC dc);
bool WritePng(HDC dc, const char* path);

}  // namespace platform::ui
