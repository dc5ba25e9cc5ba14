// A small function driver for the file-call and SetupAPI tests, loaded by the PnP manager for a FakeBus
// PDO. It registers two interfaces of kTestInterfaceClass (a wave-like one whose reference string carries a
// rate suffix, and "midi"), opens files named "\asio", holds READs, WRITEs and kPendControl requests in a
// cancel-safe queue until the test completes them, and cancels a file's queued requests at cleanup unless
// told to keep them.
#pragma once

#include <string>
#include <vector>

#include "platform/km/wdm.h"

namespace testing_channel {

inline constexpr GUID kTestInterfaceClass = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr char16_t kWaveReference[] = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_48000";
inline constexpr char16_t kServiceName[] = u"orvane_test_channel";
inline constexpr char16_t kHardwareId[] = u"USB\\VID_0ACE&PID_0001";

// Buffered controls: kEcho answers the input reversed (output shorter than the input:
// STATUS_BUFFER_TOO_SMALL), kBusy STATUS_DEVICE_BUSY, kOverflow STATUS_BUFFER_OVERFLOW with the whole output
// filled with 0x11, kPendControl waits in the queue, kReadAccess needs a handle with read rights.
inline constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kBusy = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kOverflow = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kPendControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kReadAccess = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_READ_ACCESS);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// What the driver saw: "create", "cleanup", "close", "cancel" in order.
std::vector<std::string> Events();
void ClearEvents();
// Requests waiting in the queue.
size_t Queued();
// Blocks until `count` requests wait in the queue (a thread issuing a synchronous request has reached the
// driver).
void WaitQueued(size_t count);
// Completes the oldest queued request of `major` (IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL) at
// DISPATCH_LEVEL, as a DPC would: a READ's buffer is filled with `fill` and its whole length reported.
// False when none waits.
bool CompleteNext(UCHAR major, NTSTATUS status, UCHAR fill = 0);
// Cleanup leaves a file's queued requests alone (they complete later, holding the file open).
void KeepRequestsAtCleanup(bool keep);
// The data of the last completed WRITE.
std::vector<UCHAR> LastWritten();

}  // namespace testing_channel
