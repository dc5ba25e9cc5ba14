/*
 * Formats a printf-style message and sends it to the debugger as a wide string.
 */
#include "panel/debug_output.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win32/windows.h"

void debugOutput(const char* format, ...) {
  char narrow[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(narrow, sizeof(narrow), format, args);
  va_end(args);
  WCHAR wide[1024];
  size_t i = 0;
  // Each byte becomes one wide character. The loop stops one slot early so the terminator always
  // fits.
  for (; narrow[i] != 0 && i + 1 < std::size(wide); ++i) wide[i] = static_cast<unsigned char>(narrow[i]);
  wide[i] = 0;
  OutputDebugStringW(wide);
}
