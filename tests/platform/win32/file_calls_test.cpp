/*
 * Exercises CreateFileW, DeviceIoControl, ReadFile and WriteFile, their routine forms, the cancel
 * calls and CloseHandle against the channel of the ChannelMachine fixture. The tests check both
 * what reaches the driver and what the caller gets back. The fixture's driver holds reads, writes
 * and pending controls in a queue until a test completes them with CompleteNext. It records each
 * create, cancel, cleanup and close in Events(). TearDown requires that no file request is left
 * outstanding, so each test must complete, cancel or close out everything it issued. A final table
 * checks the NTSTATUS to Win32 error mapping that these calls report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/windows.h"
#include "tests/platform/win32/channel_fixture.h"

using namespace testing_channel;
using platform::win32::Process;

namespace {

class FileCalls : public ChannelMachine {
 protected:
  // Opens the fixture pdo's channel: overlapped with read and write access unless the caller
  // passes other values. Read and write sharing lets several handles be open at once.
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(reinterpret_cast<LPCWSTR>(ChannelPath(pdo).c_str()), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
    ChannelMachine::TearDown();
  }
};

// A manual-reset event stays signalled until it is reset, so Signalled can poll it with a zero
// timeout without clearing it.
struct Event {
  Event() : handle(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}  // created signalled: issue must reset it
  ~Event() { CloseHandle(handle); }
  bool Signalled() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
  HANDLE handle;
};

TEST_F(FileCalls, TheChannelOpensOnTheInterfacePathAndClosesAfterCleanup) {
  struct Case {
    std::u16string path;
    DWORD disposition;
    DWORD error;  // ERROR_SUCCESS: opens
  };
  const std::u16string channel = ChannelPath(pdo);
  std::u16string upper = channel;
  // Uppercases ASCII letters only, for example 'a' (0x61) becomes 'A' (0x41). The open must still
  // succeed, so the path match ignores case.
  for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  const Case cases[] = {
      {channel, OPEN_EXISTING, ERROR_SUCCESS},
      {upper, OPEN_EXISTING, ERROR_SUCCESS},  // "\ASIO" and the path in any case
      {ChannelPath(pdo, u"\\other"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {u"\\\\?\\usb#vid_0000&pid_0000#x#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio", OPEN_EXISTING,
       ERROR_FILE_NOT_FOUND},
      {channel, CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
      {u"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The narrowing copy keeps only the low byte of each character, which is enough for these
    // ASCII paths in failure messages.
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    // Events are cleared for each case, so the sequence check sees only this case's open and
    // close.
    ClearEvents();
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(c.path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, c.disposition, 0, nullptr);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // When no request is held, a single close delivers both cleanup and close after the create.
    EXPECT_EQ(Events(), (std::vector<std::string>{"create", "cleanup", "close"}));
    // The handle value is no longer valid after the first close, so a second close fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST_F(FileCalls, ControlResultsComeBackAsWin32Errors) {
  struct Case {
    const char* what;
    ULONG code;
    DWORD in, out;
    DWORD access;
    BOOL ok;
    DWORD error;
    DWORD bytes;
  };
  // bytes is the count the caller sees. A failure reports 0, except for the overflow case, which
  // keeps both its data and its count.
  const Case cases[] = {
      {"echo", kEcho, 4, 8, GENERIC_READ | GENERIC_WRITE, TRUE, ERROR_SUCCESS, 4},
      {"echo, output short", kEcho, 4, 2, GENERIC_READ | GENERIC_WRITE, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {"device busy (a warning status)", kBusy, 0, 0, GENERIC_READ | GENERIC_WRITE, FALSE, ERROR_BUSY, 0},
      {"buffer overflow: data and count kept", kOverflow, 0, 6, GENERIC_READ | GENERIC_WRITE, FALSE,
       ERROR_MORE_DATA, 6},
      {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, 0,
       GENERIC_READ | GENERIC_WRITE, FALSE, ERROR_NOT_SUPPORTED, 0},
      {"read-access code on a write-only handle", kReadAccess, 0, 0, GENERIC_WRITE, FALSE,
       ERROR_ACCESS_DENIED, 0},
      {"read-access code on a readable handle", kReadAccess, 0, 0, GENERIC_READ, TRUE, ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs once on a synchronous handle and once on an overlapped handle, expecting the
    // same result both times; only the overlapped form uses the event.
    for (DWORD flags : {DWORD{0}, FILE_FLAG_OVERLAPPED}) {
      HANDLE h = Open(flags, c.access);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      UCHAR in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      UCHAR out[8] = {};
      // 0xDEAD marks an untouched count, so the test can see that the call set it, even to 0.
      DWORD bytes = 0xDEAD;
      OVERLAPPED ov{};
      Event event;
      ov.hEvent = event.handle;
      BOOL ok = DeviceIoControl(h, c.code, in, c.in, out, c.out, &bytes, flags ? &ov : nullptr);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(bytes, c.bytes);
      if (c.code == kEcho && c.ok) {
        // The echo control returns the input bytes reversed: {1,2,3,4} comes back as {4,3,2,1}.
        EXPECT_EQ(std::vector<UCHAR>(out, out + 4), (std::vector<UCHAR>{4, 3, 2, 1}));
      }
      if (c.code == kOverflow) {
        EXPECT_EQ(out[5], 0x11);
      }
      if (flags) {
        // Failures of the dispatch routine itself reach neither the event nor the status block.
        bool reported = c.ok || c.error == ERROR_BUSY || c.error == ERROR_MORE_DATA;
        if (c.error != ERROR_ACCESS_DENIED) {
          EXPECT_EQ(event.Signalled(), reported);
        }
        if (reported) {
          DWORD got = 0;
          // The count from GetOverlappedResult matches the one the call returned, for example 6 in
          // the overflow case.
          EXPECT_EQ(GetOverlappedResult(h, &ov, &got, FALSE), c.ok);
          EXPECT_EQ(got, c.bytes);
        }
      }
      CloseHandle(h);
    }
  }
}

TEST_F(FileCalls, AnOverlappedReadPendsThenReportsThroughItsEventAndResult) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Event event;
  OVERLAPPED ov{};
  ov.hEvent = event.handle;
  UCHAR buffer[16] = {};
  DWORD bytes = 0xDEAD;
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, &ov));
  // A pending overlapped read returns FALSE with ERROR_IO_PENDING and sets the count to 0.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(event.Signalled());  // reset at issue
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  // Asking without waiting while the request is still pending gives ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

  // Completing with 0x5A fills the whole 16-byte buffer, so the count is 16 and both ends hold
  // 0x5A.
  ASSERT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_SUCCESS, 0x5A));
  EXPECT_TRUE(event.Signalled());
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, sizeof buffer);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[15], 0x5A);

  // Without an event the handle itself is signalled; a failure comes back through the result.
  ov = OVERLAPPED{};
  UCHAR out[128] = {9};
  EXPECT_FALSE(WriteFile(h, out, sizeof out, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(CompleteNext(IRP_MJ_WRITE, STATUS_DEVICE_NOT_READY));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  // STATUS_DEVICE_NOT_READY comes back in the result as ERROR_NOT_READY.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  CloseHandle(h);
}

TEST_F(FileCalls, SynchronousCallsWaitForTheCompletion) {
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<UCHAR> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i);
  BOOL wrote = FALSE;
  DWORD written = 0;
  // On a synchronous handle WriteFile blocks until completion, so it runs on its own thread.
  // WaitQueued(1) makes sure the request has reached the driver before CompleteNext looks for it.
  std::thread writer([&] { wrote = WriteFile(h, data.data(), 256, &written, nullptr); });
  WaitQueued(1);
  EXPECT_TRUE(CompleteNext(IRP_MJ_WRITE, STATUS_SUCCESS));
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(written, 256u);
  // The driver receives all 256 bytes exactly as written, the values 0 to 255.
  EXPECT_EQ(LastWritten(), data);

  UCHAR in[4] = {};
  BOOL read = TRUE;
  DWORD error = 0;
  std::thread reader([&] {
    read = ReadFile(h, in, sizeof in, nullptr, nullptr);
    // The last error belongs to each thread, so it is read on the reader thread right after the
    // call.
    error = GetLastError();
  });
  WaitQueued(1);
  // A cancelled completion makes the blocked read fail with ERROR_OPERATION_ABORTED.
  EXPECT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_CANCELLED));
  reader.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(h);
}

struct RoutineCall {
  DWORD error;
  DWORD bytes;
  LPOVERLAPPED overlapped;
  DWORD thread;
};
// Each thread that issues routine calls points this at its list before issuing. Record appends
// through it, so a routine must run on the thread that set it.
thread_local std::vector<RoutineCall>* t_calls = nullptr;
// Takes the completion-routine arguments (error code, bytes transferred, and the OVERLAPPED given
// at issue) and adds the id of the thread it ran on.
void Record(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  t_calls->push_back({error, bytes, overlapped, GetCurrentThreadId()});
}

TEST_F(FileCalls, CompletionRoutinesRunOnlyInTheIssuingThreadsAlertableWaits) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<RoutineCall> calls;
  OVERLAPPED readOv{}, writeOv{};
  UCHAR in[8] = {}, out[128] = {};
  DWORD issuer = 0;
  KEVENT issued, completed;
  KeInitializeEvent(&issued, NotificationEvent, FALSE);
  KeInitializeEvent(&completed, NotificationEvent, FALSE);
  DWORD beforeAlert = 0, alerted = 0;
  // The worker must overwrite 99, so an unset result cannot pass as 0.
  size_t ranBeforeAlert = 99;
  std::thread worker([&] {
    t_calls = &calls;
    issuer = GetCurrentThreadId();
    EXPECT_TRUE(ReadFileEx(h, in, sizeof in, &readOv, Record));
    EXPECT_TRUE(WriteFileEx(h, out, sizeof out, &writeOv, Record));
    KeSetEvent(&issued, 0, FALSE);
    // The worker blocks here until both requests are completed, so both routines are already
    // queued before its non-alertable sleep.
    KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
    beforeAlert = SleepEx(0, FALSE);  // not alertable: the routines wait
    ranBeforeAlert = calls.size();
    // A single alertable wait runs both queued routines, in completion order, and returns
    // WAIT_IO_COMPLETION.
    alerted = SleepEx(INFINITE, TRUE);
  });
  KeWaitForSingleObject(&issued, Executive, KernelMode, FALSE, nullptr);
  EXPECT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_SUCCESS, 7));
  EXPECT_TRUE(CompleteNext(IRP_MJ_WRITE, STATUS_CANCELLED));
  KeSetEvent(&completed, 0, FALSE);
  worker.join();
  EXPECT_EQ(beforeAlert, 0u);
  EXPECT_EQ(ranBeforeAlert, 0u);
  EXPECT_EQ(alerted, static_cast<DWORD>(WAIT_IO_COMPLETION));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].error, 0u);
  // The read routine reports the full 8 bytes, and the cancelled write reports
  // ERROR_OPERATION_ABORTED.
  EXPECT_EQ(calls[0].bytes, 8u);
  EXPECT_EQ(calls[0].overlapped, &readOv);
  EXPECT_EQ(calls[1].error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(calls[1].overlapped, &writeOv);
  for (const auto& c : calls) EXPECT_EQ(c.thread, issuer);
  EXPECT_EQ(in[7], 7);
  // The routine forms need an overlapped handle and a routine.
  HANDLE sync = Open(0);
  EXPECT_FALSE(ReadFileEx(sync, in, sizeof in, &readOv, Record));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadFileEx(h, in, sizeof in, &readOv, nullptr));
  CloseHandle(sync);
  CloseHandle(h);
}

TEST_F(FileCalls, ARoutineWhoseThreadHasEndedIsDroppedWithItsRequestCompleted) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<RoutineCall> calls;
  OVERLAPPED ov{};
  UCHAR in[8] = {};
  // The issuing thread ends before completion, so no thread is left to run its routine.
  std::thread([&] {
    t_calls = &calls;
    EXPECT_TRUE(ReadFileEx(h, in, sizeof in, &ov, Record));
  }).join();
  EXPECT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_SUCCESS, 4));
  // The request still completes: the OVERLAPPED shows it done and the data arrives, but the
  // routine never runs.
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(in[0], 4);
  CloseHandle(h);
}

TEST_F(FileCalls, CancelIoCancelsOnlyTheCallingThreadsRequests) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED mine{}, theirs{};
  UCHAR a[8], b[8];
  // The other thread issues its read and ends before CancelIo runs. CancelIo then cancels only
  // `mine`, the request issued by this thread.
  std::thread other([&] { EXPECT_FALSE(ReadFile(h, b, sizeof b, nullptr, &theirs)); });
  other.join();
  EXPECT_FALSE(ReadFile(h, a, sizeof a, nullptr, &mine));
  EXPECT_TRUE(CancelIo(h));
  DWORD bytes;
  EXPECT_FALSE(GetOverlappedResult(h, &mine, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(HasOverlappedIoCompleted(&theirs));
  // Only the other thread's read is left in the driver's queue, and it still completes normally.
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_SUCCESS, 1));
  EXPECT_TRUE(GetOverlappedResult(h, &theirs, &bytes, FALSE));
  EXPECT_EQ(bytes, 8u);
  CloseHandle(h);
}

TEST_F(FileCalls, CancelIoExCancelsEveryThreadsRequests) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED mine{}, theirs{};
  UCHAR a[8], b[8];
  std::thread other([&] { EXPECT_FALSE(ReadFile(h, b, sizeof b, nullptr, &theirs)); });
  other.join();
  EXPECT_FALSE(ReadFile(h, a, sizeof a, nullptr, &mine));
  // Naming one OVERLAPPED is refused with ERROR_INVALID_PARAMETER. Only the null form is accepted,
  // and it cancels the handle's requests from every thread.
  EXPECT_FALSE(CancelIoEx(h, &mine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  DWORD bytes;
  for (OVERLAPPED* o : {&mine, &theirs}) {
    EXPECT_FALSE(GetOverlappedResult(h, o, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  EXPECT_EQ(Queued(), 0u);
  // With nothing left to cancel, the call fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  CloseHandle(h);
}

TEST_F(FileCalls, CloseWaitsForTheRequestsTheDriverKeepsPastCleanup) {
  // The driver keeps pending requests through cleanup instead of completing them there.
  KeepRequestsAtCleanup(true);
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  UCHAR in[8];
  EXPECT_FALSE(ReadFile(h, in, sizeof in, nullptr, &ov));
  // CloseHandle returns at once. Cleanup is delivered, but close is held back while a request is
  // outstanding.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Events(), (std::vector<std::string>{"create", "cleanup"}));
  EXPECT_EQ(platform::win32::OutstandingFileRequests(), 1u);
  // Completed in a DPC: the close follows on the system worker.
  EXPECT_TRUE(CompleteNext(IRP_MJ_READ, STATUS_SUCCESS, 3));
  // FlushWorkItems runs the worker's queue, so close appears in Events() only after it.
  platform::km::io::FlushWorkItems();
  EXPECT_EQ(Events(), (std::vector<std::string>{"create", "cleanup", "close"}));
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
}

TEST_F(FileCalls, AProcessThatEndsCancelsItsRequestsAndClosesItsFiles) {
  {
    ClearEvents();
    auto process = Process::Create({});
    OVERLAPPED ovs[3] = {};
    UCHAR in[8], out[128] = {}, counter[4];
    KEVENT issued;
    KeInitializeEvent(&issued, NotificationEvent, FALSE);
    // The thread issues a read, a write and a pending control on its own handle. It then sleeps,
    // so all three stay pending until termination.
    auto thread = process->StartThread([&]() -> DWORD {
      HANDLE h = Open();
      EXPECT_FALSE(ReadFile(h, in, sizeof in, nullptr, &ovs[0]));
      EXPECT_FALSE(WriteFile(h, out, sizeof out, nullptr, &ovs[1]));
      EXPECT_FALSE(DeviceIoControl(h, kPendControl, nullptr, 0, counter, 4, nullptr, &ovs[2]));
      KeSetEvent(&issued, 0, FALSE);
      Sleep(INFINITE);
      return 0;
    });
    // Waiting for `issued` makes sure all three requests are queued before the process is
    // terminated.
    KeWaitForSingleObject(&issued, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Queued(), 3u);
    // Termination cancels each of the three requests before the file's cleanup and close, and
    // leaves the process with no handles.
    process->Terminate(1);
    process->Join();
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"create", "cancel", "cancel", "cancel", "cleanup", "close"}));
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
    EXPECT_EQ(process->Handles().Count(), 0u);
  }
}

TEST(NtStatusToWin32Error, OneTableForEveryCaller) {
  struct Case {
    NTSTATUS status;
    ULONG error;
  };
  // 170 and 995 are ERROR_BUSY and ERROR_OPERATION_ABORTED, the errors the file calls above report
  // for busy and cancelled requests. A status with no entry, such as 0xC0DE0001, maps to
  // ERROR_MR_MID_NOT_FOUND.
  const Case cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_DEVICE_BUSY, 170},
      {STATUS_CANCELLED, 995},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {NtStatus(0xC0070005u), ERROR_ACCESS_DENIED},  // a Win32 error carried as a status
      {NtStatus(0xC0DE0001u), ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
}

}  // namespace
