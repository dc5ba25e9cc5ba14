// Software-trace providers: registration as the kernel's event-tracing calls, and numbered, formatted trace
// messages (our own call) that go to the trace sink. Registrations are accounted to the module that made
// them, so an unload can check that a driver unregistered what it registered.
#pragma once

#include <string>
#include <vector>

#include "platform/km/nt_types.h"

using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;
using LPCGUID = const GUID*;
using PCSTR = const CHAR*;

struct EVENT_FILTER_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Type;
};
using PEVENT_FILTER_DESCRIPTOR = EVENT_FILTER_DESCRIPTOR*;

using PETWENABLECALLBACK = void (*)(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                                    ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                                    PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext);

inline constexpr UCHAR TRACE_LEVEL_NONE = 0;
inline constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
inline constexpr UCHAR TRACE_LEVEL_ERROR = 2;
inline constexpr UCHAR TRACE_LEVEL_WARNING = 3;
inline constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
inline constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;

NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     PREGHANDLE RegHandle);
NTSTATUS EtwUnregister(REGHANDLE RegHandle);  // STATUS_INVALID_HANDLE for an unknown handle
BOOLEAN EtwProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword);

// One numbered message of a registered provider, formatted as DbgPrint formats, to the trace sink (a
// handle of 0 or one not registered still writes: trace points never carry behaviour).
void TraceMessage(REGHANDLE RegHandle, UCHAR Level, ULONG MessageNumber, PCSTR Format, ...);

namespace platform::trace {

struct Registration {
  GUID provider;
  REGHANDLE handle;
  std::string module;  // path of the module that registered
};

std::vector<Registration> Registrations();
// Registrations made by one module (the handle dlopen returned, or an address inside the module).
std::vector<Registration> RegistrationsOf(void* moduleHandle);
std::vector<Registration> RegistrationsAt(const void* addressInModule);
// Stops with TraceRegistrationLeak when the module still has registrations; returns how many.
std::size_t VerifyNoRegistrations(void* moduleHandle, const std::string& who);

// Enables or disables a provider as a trace session would, calling its enable callback.
void EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword);
void DisableProvider(const GUID& provider);

}  // namespace platform::trace
