// The co-installer's log: one debugger line per call, formatted into a bounded buffer.
#pragma once

#include <cstddef>

inline constexpr std::size_t kDebugLineBytes = 1024;

// Formats into a buffer of kDebugLineBytes (a longer line is cut, never written past it) and writes it
// with the narrow debugger output call, in both widths.
void DebugLine(const char* format, ...);
