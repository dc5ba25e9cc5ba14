// Windows base types, status codes and small records with their Windows widths.
// Our own declarations of what kernel-mode code of this package expects; not taken from any SDK.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using CHAR = char;
using BOOLEAN = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using WCHAR = char16_t;
using ULONG = std::uint32_t;  // 32 bits, as on Windows (LLP64)
using LONG = std::int32_t;
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = std::int32_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PUCHAR = UCHAR*;
using PULONG = ULONG*;

// ULONG and LONG must stay 32 bits even where the host's long is 64, so records built from them
// keep their Windows sizes.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(ULONG_PTR) == sizeof(void*));
// WCHAR is UTF-16 code units of two bytes, unlike wchar_t on many Unix hosts.
static_assert(sizeof(WCHAR) == 2);

#ifndef TRUE
// Defined only when no earlier header supplied TRUE, and FALSE only along with it.
#define TRUE 1
#define FALSE 0
#endif

// LowPart and HighPart overlay QuadPart; on a little-endian host QuadPart 0x100000002 reads as
// LowPart 2, HighPart 1.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
// Compares field by field, so the result depends only on the declared fields and not on the raw
// bytes.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
static_assert(sizeof(GUID) == 16);

// Length excludes any terminator: "ab" in a buffer of 3 WCHARs has Length 4 and MaximumLength 6,
// and Buffer need not be terminated at Length.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Doubly linked entry for circular lists; an empty head points Flink and Blink at itself.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};

// Steps back from a member's address to its record: for a LIST_ENTRY stored at offset 16 of a
// type, the record starts 16 bytes before it.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Meant for real arrays only: given a pointer it divides the pointer's size by the element's size
// instead.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))

// NTSTATUS: severity in the top two bits. Warnings (0x8...) and errors (0xC...) both fail NT_SUCCESS.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Reinterprets the unsigned code as signed, so 0xC0000001 becomes negative and fails NT_SUCCESS,
// while 0x00000103 stays positive.
constexpr NTSTATUS NtStatus(std::uint32_t v) { return static_cast<NTSTATUS>(v); }

#define STATUS_SUCCESS NtStatus(0x00000000u)
// STATUS_WAIT_0 equals STATUS_SUCCESS, so a wait satisfied by the first object reports plain
// success.
#define STATUS_WAIT_0 NtStatus(0x00000000u)
#define STATUS_WAIT_1 NtStatus(0x00000001u)
#define STATUS_ABANDONED_WAIT_0 NtStatus(0x00000080u)
#define STATUS_USER_APC NtStatus(0x000000C0u)
#define STATUS_ALERTED NtStatus(0x00000101u)
#define STATUS_TIMEOUT NtStatus(0x00000102u)
// STATUS_PENDING is positive and passes NT_SUCCESS, so a caller that checks only NT_SUCCESS treats
// a pending request as succeeded.
#define STATUS_PENDING NtStatus(0x00000103u)
#define STATUS_MORE_PROCESSING_REQUIRED NtStatus(0xC0000016u)
#define STATUS_BUFFER_OVERFLOW NtStatus(0x80000005u)
#define STATUS_NO_MORE_ENTRIES NtStatus(0x8000001Au)
#define STATUS_DEVICE_BUSY NtStatus(0x80000011u)
#define STATUS_UNSUCCESSFUL NtStatus(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED NtStatus(0xC0000002u)
#define STATUS_INVALID_HANDLE NtStatus(0xC0000008u)
#define STATUS_INVALID_PARAMETER NtStatus(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE NtStatus(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST NtStatus(0xC0000010u)
#define STATUS_ACCESS_DENIED NtStatus(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL NtStatus(0xC0000023u)
#define STATUS_OBJECT_TYPE_MISMATCH NtStatus(0xC0000024u)
#define STATUS_OBJECT_NAME_INVALID NtStatus(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND NtStatus(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION NtStatus(0xC0000035u)
#define STATUS_OBJECT_PATH_NOT_FOUND NtStatus(0xC000003Au)
#define STATUS_INSUFFICIENT_RESOURCES NtStatus(0xC000009Au)
#define STATUS_DEVICE_NOT_READY NtStatus(0xC00000A3u)
#define STATUS_IO_TIMEOUT NtStatus(0xC00000B5u)
#define STATUS_NOT_SUPPORTED NtStatus(0xC00000BBu)
#define STATUS_UNEXPECTED_IO_ERROR NtStatus(0xC00000E9u)
#define STATUS_INVALID_DEVICE_STATE NtStatus(0xC0000184u)
#define STATUS_REINITIALIZATION_NEEDED NtStatus(0xC0000287u)
#define STATUS_DEVICE_NOT_CONNECTED NtStatus(0xC000009Du)
#define STATUS_DEVICE_DATA_ERROR NtStatus(0xC000009Cu)
#define STATUS_DELETE_PENDING NtStatus(0xC0000056u)
#define STATUS_CANCELLED NtStatus(0xC0000120u)
#define STATUS_NOT_FOUND NtStatus(0xC0000225u)
#define STATUS_NO_MEMORY NtStatus(0xC0000017u)
#define STATUS_INVALID_BUFFER_SIZE NtStatus(0xC0000206u)
#define STATUS_NOINTERFACE NtStatus(0xC00002B9u)
#define STATUS_DEVICE_REMOVED NtStatus(0xC00002B6u)
#define STATUS_MUTANT_NOT_OWNED NtStatus(0xC0000046u)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED NtStatus(0xC0000047u)
// Registry and I/O manager.
#ifndef STATUS_KEY_DELETED
#define STATUS_KEY_DELETED NtStatus(0xC000017Cu)
// These five are defined only inside the STATUS_KEY_DELETED guard, so a header that already
// defined that code has to supply them as well.
#define STATUS_CANNOT_DELETE NtStatus(0xC0000121u)
#define STATUS_INVALID_PARAMETER_2 NtStatus(0xC00000F0u)
#define STATUS_DEVICE_DOES_NOT_EXIST NtStatus(0xC00000C0u)
#define STATUS_DRIVER_UNABLE_TO_LOAD NtStatus(0xC000026Cu)
#define STATUS_NO_MORE_FILES NtStatus(0x80000006u)
#endif
// Kernel-streaming format matching.
#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH NtStatus(0xC0000272u)
#endif
