/*
 * Tests how file requests travel through a TestStack: create, cleanup and close carrying the file
 * name; reads, writes and control requests with their buffers and priority boosts; cancellation of
 * a file's pending reads; refusal to open a device still initialising; and the verifier stop for a
 * dispatch routine that neither completes nor pends. Each test installs a dispatch lambda on one
 * level of the stack and drives it through the platform's send helpers. Those helpers report
 * finished requests as Completion records holding status, information and boost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using platform::km::io::Completion;
using testing_io::TestStack;

namespace {

// Length is in bytes, so it is divided by the WCHAR size to get a character count; a missing file
// object or name gives an empty string.
std::u16string FileNameOf(PIRP irp) {
  PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!f || !f->FileName.Buffer) return {};
  return std::u16string(f->FileName.Buffer, f->FileName.Length / sizeof(WCHAR));
}

TEST(Files, CreateCarriesTheFileNameAndCloseFollowsCleanup) {
  TestStack stack(2);
  std::vector<std::pair<UCHAR, std::u16string>> seen;
  // Records every request in order and refuses a create for \refused, so the expected list ends
  // with that failed create and has no cleanup or close for it.
  stack.Set(1, [&](PDEVICE_OBJECT, PIRP irp) {
    seen.push_back({IoGetCurrentIrpStackLocation(irp)->MajorFunction, FileNameOf(irp)});
    NTSTATUS status = FileNameOf(irp) == u"\\refused" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    if (status == STATUS_SUCCESS && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE)
      IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = irp;  // the driver's own context
    return TestStack::Complete(irp, status);
  });
  PFILE_OBJECT file = nullptr;
  // The bottom device is named; the top of its stack gets the request.
  ASSERT_EQ(platform::km::io::SendCreate(stack[0], u"\\asio", &file), STATUS_SUCCESS);
  EXPECT_EQ(file->DeviceObject, stack[0]);
  // Non-null only because the dispatch routine stored its context on the file object that
  // SendCreate handed back.
  EXPECT_NE(file->FsContext, nullptr);
  EXPECT_EQ(platform::km::io::SendCleanup(file), STATUS_SUCCESS);
  EXPECT_EQ(platform::km::io::SendClose(file), STATUS_SUCCESS);
  PFILE_OBJECT refused = nullptr;
  EXPECT_EQ(platform::km::io::SendCreate(stack[0], u"\\refused", &refused), STATUS_ACCESS_DENIED);
  // A refused create leaves the output file pointer null.
  EXPECT_EQ(refused, nullptr);
  std::vector<std::pair<UCHAR, std::u16string>> expected = {{IRP_MJ_CREATE, u"\\asio"},
                                                            {IRP_MJ_CLEANUP, u"\\asio"},
                                                            {IRP_MJ_CLOSE, u"\\asio"},
                                                            {IRP_MJ_CREATE, u"\\refused"}};
  EXPECT_EQ(seen, expected);
}

TEST(Files, ReadsWritesAndControlsReachTheDriverAndComeBackWithTheirBoost) {
  // DO_DIRECT_IO makes reads and writes arrive with an MDL, which the routine maps to reach the
  // caller's bytes.
  TestStack stack(1, DO_DIRECT_IO);
  std::vector<UCHAR> written;
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLOSE:
        return TestStack::Complete(irp, STATUS_SUCCESS);
      case IRP_MJ_WRITE: {
        auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        written.assign(p, p + s->Parameters.Write.Length);
        // IO_SOUND_INCREMENT is passed as the boost so the test can check that it comes back in
        // the Completion.
        return TestStack::Complete(irp, STATUS_SUCCESS, s->Parameters.Write.Length, IO_SOUND_INCREMENT);
      }
      case IRP_MJ_READ: {
        auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // For the 3-byte read this writes 1, 2, 3, which the test expects in in.
        for (ULONG i = 0; i < s->Parameters.Read.Length; ++i) p[i] = static_cast<UCHAR>(i + 1);
        return TestStack::Complete(irp, STATUS_SUCCESS, s->Parameters.Read.Length, IO_SOUND_INCREMENT);
      }
      default: {
        // A control request answered with the input reversed.
        auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // With METHOD_BUFFERED, input and output share SystemBuffer, so reversing in place is the
        // reply: 1, 2, 3 becomes 3, 2, 1.
        std::reverse(b, b + s->Parameters.DeviceIoControl.InputBufferLength);
        return TestStack::Complete(irp, STATUS_SUCCESS, s->Parameters.DeviceIoControl.InputBufferLength);
      }
    }
  });
  PFILE_OBJECT file;
  ASSERT_EQ(platform::km::io::SendCreate(stack[0], u"", &file), STATUS_SUCCESS);
  std::vector<Completion> done;
  auto record = [&](const Completion& c) { done.push_back(c); };
  UCHAR out[4] = {10, 20, 30, 40};
  EXPECT_EQ(platform::km::io::SendWrite(file, out, sizeof out, 0, record), STATUS_SUCCESS);
  UCHAR in[3] = {};
  EXPECT_EQ(platform::km::io::SendRead(file, in, sizeof in, 0, record), STATUS_SUCCESS);
  UCHAR control[3] = {1, 2, 3}, reply[3] = {};
  Completion c = platform::km::io::DeviceIoControlSync(
      file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, 0), control, 3, reply, 3);
  // Only the write and the read call record; the control request returns its Completion directly,
  // and done[0] is the 4-byte write.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].boost, IO_SOUND_INCREMENT);
  EXPECT_EQ(done[0].information, 4u);
  EXPECT_EQ(written, (std::vector<UCHAR>{10, 20, 30, 40}));
  EXPECT_EQ(std::vector<UCHAR>(in, in + 3), (std::vector<UCHAR>{1, 2, 3}));
  EXPECT_EQ(c.status, STATUS_SUCCESS);
  // Completed without an explicit boost, the control request reports IO_NO_INCREMENT.
  EXPECT_EQ(c.boost, IO_NO_INCREMENT);
  EXPECT_EQ(std::vector<UCHAR>(reply, reply + 3), (std::vector<UCHAR>{3, 2, 1}));
  platform::km::io::SendClose(file);
}

TEST(Files, CancellingAFilesRequestsRunsTheirCancelRoutines) {
  TestStack stack(1, DO_BUFFERED_IO);
  // Static because the cancel routine is a captureless lambda turned into a function pointer, and
  // it can reach the held list only through a global.
  static std::vector<PIRP>* queue;
  std::vector<PIRP> held;
  queue = &held;
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
      return TestStack::Complete(irp, STATUS_SUCCESS);
    IoMarkIrpPending(irp);
    held.push_back(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
      // The cancel spin lock is released first, then the IRP leaves held and is completed as
      // cancelled.
      IoReleaseCancelSpinLock(irp->CancelIrql);
      std::erase(*queue, irp);
      TestStack::Complete(irp, STATUS_CANCELLED);
    });
    return STATUS_PENDING;
  });
  PFILE_OBJECT file;
  ASSERT_EQ(platform::km::io::SendCreate(stack[0], u"", &file), STATUS_SUCCESS);
  std::vector<NTSTATUS> results;
  UCHAR a[8], b[8];
  EXPECT_EQ(
      platform::km::io::SendRead(file, a, 8, 0, [&](const Completion& c) { results.push_back(c.status); }),
      STATUS_PENDING);
  EXPECT_EQ(
      platform::km::io::SendRead(file, b, 8, 0, [&](const Completion& c) { results.push_back(c.status); }),
      STATUS_PENDING);
  // Both pending reads are cancelled and counted, and each cancel routine's STATUS_CANCELLED
  // reaches its read's callback.
  EXPECT_EQ(platform::km::io::CancelFileRequests(file), 2u);
  EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_CANCELLED, STATUS_CANCELLED}));
  EXPECT_TRUE(held.empty());
  // A second pass finds nothing left to cancel.
  EXPECT_EQ(platform::km::io::CancelFileRequests(file), 0u);
  platform::km::io::SendClose(file);
}

TEST(Files, ADeviceStillInitialisingCannotBeOpened) {
  TestStack stack(2);
  int creates = 0;
  stack.Set(1, [&](PDEVICE_OBJECT, PIRP irp) {
    ++creates;
    return TestStack::Complete(irp, STATUS_SUCCESS);
  });
  stack.Top()->Flags |= DO_DEVICE_INITIALIZING;  // its driver forgot to clear the flag
  PFILE_OBJECT file = nullptr;
  // SendCreate refuses with STATUS_NO_SUCH_DEVICE before any dispatch routine runs, so creates
  // stays 0.
  EXPECT_EQ(platform::km::io::SendCreate(stack[0], u"", &file), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(creates, 0);
  // Once the flag on the top device is cleared, the same open goes through.
  stack.Top()->Flags &= ~DO_DEVICE_INITIALIZING;
  ASSERT_EQ(platform::km::io::SendCreate(stack[0], u"", &file), STATUS_SUCCESS);
  EXPECT_EQ(creates, 1);
  platform::km::io::SendClose(file);
}

TEST(Files, ADispatchRoutineReturningWithoutCompletingIsAVerifierStop) {
  TestStack stack(1);
  PIRP leftover = nullptr;
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
    leftover = irp;
    return STATUS_SUCCESS;  // neither completed nor pending
  });
  platform::verifier::ScopedCapture capture;
  PFILE_OBJECT file;
  // The dispatch routine's STATUS_SUCCESS comes back as is even though the IRP was never
  // completed, and the capture counts one IrpMisuse stop.
  EXPECT_EQ(platform::km::io::SendCreate(stack[0], u"", &file), STATUS_SUCCESS);
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::IrpMisuse), 1u);
  TestStack::Complete(leftover, STATUS_SUCCESS);  // late, but the waiter is gone safely
  // The file is released only if SendCreate produced one.
  if (file) ObDereferenceObject(file);
}

}  // namespace
