// Kernel timers, served from the one clock by the timer thread (real time) or by clock::Advance (manual
// time). A due timer is signalled and queues its DPC; a periodic timer is set again one period later.
// KeCancelTimer does not wait for a DPC already running or queued.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/km/dispatcher.h"
#include "platform/km/dpc.h"
#include "platform/km/nt_types.h"

enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;  // interrupt time of the next expiry while inserted
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  LONG Period;  // milliseconds; 0 for a one-shot timer
  BOOLEAN Inserted;
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER Timer);  // a notification timer
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Due time: negative relative, positive absolute system time. TRUE when the timer was already set.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);  // TRUE when it was set
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Records a request for the system timer resolution (100 ns units) and returns the resolution in effect
// afterwards. Requests are counted: the finest one holds until every setter has cleared its own.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

namespace platform::km::timers {
inline constexpr ULONG kMinimumResolution = 5'000;  // 0.5 ms
// KeSetTimer for a timer of the platform's own (the bus's): set on the platform's behalf whichever driver's
// call arms it, so no driver's unload takes it or reports it, and found without walking the stack.
BOOLEAN SetOwnTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
ULONG CurrentResolution();
ULONG ResolutionRequests();  // setters that have not cleared yet
bool RangeHoldsActiveTimer(const void* address, SIZE_T size);

struct SetTimer {
  const KTIMER* timer;
  LONG period;             // milliseconds; 0 for a one-shot timer
  const void* dpcRoutine;  // null without a DPC
  const void* owner;       // load address of the module that set it
};
// Takes every timer the module that holds `addressInModule` set and that is still set out of the timer
// queue (without touching the timers' memory, which may be gone) and returns them: nothing of an unloading
// driver may fire later.
std::vector<SetTimer> CancelSetBy(const void* addressInModule);
// Withdraws the module's timer resolution requests; returns how many there were.
std::size_t ClearResolutionRequestsOf(const void* addressInModule);
}  // namespace platform::km::timers
