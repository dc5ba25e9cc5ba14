// Debugger output. DbgPrint formats as the kernel's does (%wZ, %ws, %S for 16-bit strings) and writes one
// line per line break to the trace sink. KdPrint is kept in every build.
#pragma once

#include "platform/km/nt_types.h"

using PCSTR = const CHAR*;

inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;
inline constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
inline constexpr ULONG DPFLTR_IHVVIDEO_ID = 78;
inline constexpr ULONG DPFLTR_IHVAUDIO_ID = 79;

ULONG DbgPrint(PCSTR Format, ...);  // no printf checking: the kernel conventions differ (%wZ, %ws, %ld)
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args
