// System threads. PsCreateSystemThread runs the start routine on a new thread at PASSIVE_LEVEL; the thread
// object is waitable and signalled when the thread ends. PsTerminateSystemThread ends the calling system
// thread by unwinding its stack to the thread's base with a private exception, so drivers built without
// exceptions still end cleanly there (no destructors of their frames run, as on Windows).
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "platform/km/dispatcher.h"
#include "platform/km/nt_types.h"
#include "platform/km/object_manager.h"

using PKSTART_ROUTINE = void (*)(PVOID StartContext);

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Does not return when called on a system thread; elsewhere it is a verifier stop and returns
// STATUS_INVALID_PARAMETER.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
BOOLEAN PsIsSystemThread(PETHREAD Thread);

namespace platform::km::threads {
// Starts `body` on a new thread with its own thread record and returns the thread object with one
// reference for the caller (ObDereferenceObject). The body runs at PASSIVE_LEVEL; its exit status is
// STATUS_SUCCESS unless it calls SetExitStatus. Null when creation is made to fail.
PKTHREAD Start(std::function<void()> body, bool systemThread = false);
void SetExitStatus(NTSTATUS status);  // for the calling thread
// A std::thread the kernel knows from here on: its record is made before the thread exists and counts as
// running until the thread first waits. A plain std::thread is unknown until its first kernel call, and a
// runner that moves the machine clock while every known thread waits would let time run meanwhile (even
// while its starter waits for it in a kernel wait). `record`, when given, gets the thread's record with a
// reference for the caller (ObDereferenceObject).
std::thread StartKnown(std::function<void()> body, PKTHREAD* record = nullptr);
// For tests, a host too busy to run a new thread soon: while on, a thread that touches the kernel for the
// first time without a record made for it (a plain std::thread) waits there until it is turned off, and
// is counted (the count starts again at each turn on).
void HoldUnknownThreads(bool on);
std::size_t UnknownThreadsHeld();
// For tests, a host that runs a new system thread late: the next system thread created with `routine` waits
// `ticks` of the machine clock (a kernel wait, which a runner moving the clock on quiescence sees as
// waiting) before the routine runs. A later call replaces an unused one; 0 ticks disarms it.
void DelayNextStart(PKSTART_ROUTINE routine, LONGLONG ticks);
// Makes the next `count` thread creations fail with `status`.
void FailCreations(ULONG count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
std::size_t RunningSystemThreads();

struct RunningThread {
  ULONG_PTR id;
  const void* startRoutine;
};
// System threads started by PsCreateSystemThread calls from the module that holds `addressInModule` whose
// routine has not ended yet.
std::vector<RunningThread> RunningStartedBy(const void* addressInModule);
}  // namespace platform::km::threads
