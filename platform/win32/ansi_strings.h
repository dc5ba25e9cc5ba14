// Conversions between wide text and the ANSI code page. The simulated machine's ANSI code page is 1252
// (Western European): bytes 0x00-0x7F and 0xA0-0xFF are the same code points, 0x80-0x9F carry the
// typographic characters 1252 puts there. UTF-8 (CP_UTF8) is converted as well.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr UINT kAnsiCodePage = 1252;

inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

UINT GetACP();
// `wideChars` / `bytes` -1: the text is terminated and the terminator is converted too. A zero output size
// asks for the size needed. A character the code page lacks becomes `defaultChar` (or '?') and sets
// *usedDefault. Returns what was written (or is needed); 0 with ERROR_INSUFFICIENT_BUFFER when the output is
// too small, ERROR_INVALID_PARAMETER for a code page other than the ANSI one or UTF-8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideChars, LPSTR out, int bytes,
                        LPCSTR defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int wideChars);

namespace platform::win32 {

// Whole strings through the ANSI code page (unmappable characters become '?').
std::string ToAnsi(std::u16string_view wide);
std::u16string FromAnsi(std::string_view ansi);

}  // namespace platform::win32
