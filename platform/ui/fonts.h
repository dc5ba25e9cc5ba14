// Font objects: a logical font described by LOGFONTW, created, queried and deleted as GDI does, and the
// stock default GUI font. Drawing picks the face and weight from here.
#pragma once

#include "platform/win32/windows.h"

struct HFONT__;
using HFONT = HFONT__*;
using HGDIOBJ = void*;

inline constexpr int LF_FACESIZE = 32;
struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};

inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_BOLD = 700;
inline constexpr LONG FW_HEAVY = 900;
inline constexpr BYTE OUT_TT_PRECIS = 4;
inline constexpr BYTE PROOF_QUALITY = 2;
inline constexpr int DEFAULT_GUI_FONT = 17;

HFONT CreateFontIndirectW(const LOGFONTW* font);
// Fills `size` bytes of a LOGFONTW for a font; the bytes written, 0 for an unknown object.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int index);

namespace platform::ui {
// The weight of a live font, 0 for an unknown handle.
int FontWeight(HFONT font);
// Fonts created and not yet deleted (the stock font excluded).
size_t LiveFonts();
// Frees a bitmap of the drawing code (DeleteObject takes both); false for anything else.
bool DeleteBitmap(HGDIOBJ object);
}  // namespace platform::ui
