#include "setup/coinstaller/debug_line.h"

#include <cstdarg>

#include "platform/win32/debug_output.h"
#include "platform/win32/strings.h"

void DebugLine(const char* format, ...) {
  char line[kDebugLineBytes];
  va_list args;
  va_start(args, format);
  // A cut line is still terminated inside the buffer; the cut is the whole of the failure.
  StringCchVPrintfA(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}
