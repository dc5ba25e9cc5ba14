/*
 * Tests IRPs built by IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest against a
 * one-device TestStack. Answer plays the target driver: it records in Seen what arrived, finds the
 * input and output buffers where the control code's transfer method puts them, copies a reply into
 * the output and completes the IRP with a chosen Information count. The tests check that each
 * method delivers input and returns output with the event set and the status block filled, whether
 * the driver completes at once or later from another thread. They also check that buffered output
 * copies back only the reported bytes and that a read follows the device's buffering flag.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using testing_io::TestStack;

namespace {

// Only the transfer method varies between requests, so METHOD_FROM_CTL_CODE in Answer recovers it
// from the code.
constexpr ULONG Code(ULONG method) { return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, method, FILE_ANY_ACCESS); }

// What the target driver saw of the request, and how it answers: it writes `reply` to wherever the
// request's output goes for its method and reports `information` bytes.
struct Seen {
  // Starts as neither control major code, so a request that never arrived fails the major check.
  UCHAR major = 0xFF;
  std::vector<UCHAR> input;
  bool hadMdl = false;
  bool hadSystemBuffer = false;
};

NTSTATUS Answer(PIRP irp, Seen* seen, const std::vector<UCHAR>& reply, ULONG_PTR information) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  seen->major = s->MajorFunction;
  ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
  seen->hadMdl = irp->MdlAddress != nullptr;
  seen->hadSystemBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
  const UCHAR* in = nullptr;
  UCHAR* out = nullptr;
  switch (METHOD_FROM_CTL_CODE(code)) {
    // Buffered: one system buffer holds the input on the way in and receives the output.
    case METHOD_BUFFERED:
      in = out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
      break;
    // Direct: the input is still in the system buffer; the output goes through the MDL mapped to a
    // system address, or nowhere when there is no MDL.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      in = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
      out = irp->MdlAddress
                ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                : nullptr;
      break;
    // Neither: the driver gets the caller's own pointers, the input from Type3InputBuffer and the
    // output at UserBuffer.
    case METHOD_NEITHER:
      in = static_cast<UCHAR*>(s->Parameters.DeviceIoControl.Type3InputBuffer);
      out = static_cast<UCHAR*>(irp->UserBuffer);
      break;
  }
  if (in) seen->input.assign(in, in + inLen);
  if (out && !reply.empty()) std::memcpy(out, reply.data(), reply.size());
  // information is set apart from the bytes copied, so a test can report fewer or more bytes than
  // the reply holds.
  irp->IoStatus.Information = information;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST(IoBuildDeviceIoControlRequest, EachMethodDeliversInputAndReturnsOutputWithEventAndStatusBlock) {
  struct Case {
    ULONG method;
    bool internal;
    bool pend;  // the driver completes later, from another thread
    bool expectMdl;
  } cases[] = {
      {METHOD_BUFFERED, false, false, false}, {METHOD_BUFFERED, true, true, false},
      {METHOD_IN_DIRECT, false, false, true}, {METHOD_OUT_DIRECT, false, true, true},
      {METHOD_NEITHER, true, false, false},   {METHOD_NEITHER, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "method " << c.method << (c.internal ? " internal" : "") << (c.pend ? " pending" : ""));
    TestStack stack(1);
    Seen seen;
    const std::vector<UCHAR> reply = {9, 8, 7, 6};
    std::thread later;
    stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
      if (!c.pend) return Answer(irp, &seen, reply, reply.size());
      IoMarkIrpPending(irp);
      // The thread captures irp by value because the lambda's parameter is gone once it returns;
      // the test joins it after the wait.
      later = std::thread([&, irp] { Answer(irp, &seen, reply, reply.size()); });
      return STATUS_PENDING;
    });
    UCHAR input[3] = {1, 2, 3};
    UCHAR output[8] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Prefilled with a failure status and 1234, so the checks prove that completion wrote both
    // fields.
    IO_STATUS_BLOCK iosb{{STATUS_UNSUCCESSFUL}, 1234};
    auto before = platform::km::io::CountIrps();
    PIRP irp = IoBuildDeviceIoControlRequest(Code(c.method), stack.Top(), input, sizeof input, output,
                                             sizeof output, c.internal, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(stack.Top(), irp);
    // Only a pending IRP needs the wait; a synchronous completion has already set the event.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (later.joinable()) later.join();
    EXPECT_EQ(status, c.pend ? STATUS_PENDING : STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, reply.size());
    EXPECT_EQ(seen.major, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen.input, std::vector<UCHAR>(input, input + 3));
    // Only the two direct methods carry an MDL.
    EXPECT_EQ(seen.hadMdl, c.expectMdl);
    EXPECT_EQ(std::vector<UCHAR>(output, output + 4), reply);
    // The I/O manager frees the IRP on its final completion.
    EXPECT_EQ(platform::km::io::CountIrps().allocated, before.allocated);
  }
}

TEST(IoBuildDeviceIoControlRequest, BufferedOutputCopiesOnlyTheBytesReported) {
  TestStack stack(1);
  Seen seen;
  // Replies with six bytes but reports 2, so only the first two reach output and the 0xEE bytes
  // after them stay.
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) { return Answer(irp, &seen, {1, 2, 3, 4, 5, 6}, 2); });
  UCHAR output[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(Code(METHOD_BUFFERED), stack.Top(), nullptr, 0, output,
                                           sizeof output, FALSE, &event, &iosb);
  IoCallDriver(stack.Top(), irp);
  EXPECT_EQ(std::vector<UCHAR>(output, output + 6), (std::vector<UCHAR>{1, 2, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(IoBuildDeviceIoControlRequest, OutputReportedBeyondTheBufferIsAVerifierStopAndIsCut) {
  TestStack stack(1);
  Seen seen;
  // Reports 100 bytes for a 4-byte output buffer.
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) { return Answer(irp, &seen, {1, 2}, 100); });
  UCHAR output[4] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  platform::verifier::ScopedCapture capture;
  PIRP irp = IoBuildDeviceIoControlRequest(Code(METHOD_BUFFERED), stack.Top(), nullptr, 0, output,
                                           sizeof output, FALSE, &event, &iosb);
  IoCallDriver(stack.Top(), irp);
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::IrpMisuse), 1u);
  // Only the buffer's four bytes come back: the reply, then what nobody wrote.
  EXPECT_EQ(std::vector<UCHAR>(output, output + 4), (std::vector<UCHAR>{1, 2, 0xA5, 0xA5}));
}

TEST(IoBuildSynchronousFsdRequest, ReadFollowsTheDevicesBufferingFlag) {
  // 0 sets neither buffering flag, so the driver writes straight to UserBuffer.
  for (ULONG flags : {DO_BUFFERED_IO, DO_DIRECT_IO, 0u}) {
    SCOPED_TRACE(flags);
    TestStack stack(1, flags);
    bool sawBuffer = false, sawMdl = false;
    stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
      UCHAR* out = nullptr;
      if (irp->AssociatedIrp.SystemBuffer) {
        sawBuffer = true;
        out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
      } else if (irp->MdlAddress) {
        sawMdl = true;
        out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      } else {
        out = static_cast<UCHAR*>(irp->UserBuffer);
      }
      // Fills the whole requested length, 16 bytes here, so buffer[15] shows the data reached the
      // caller in every mode.
      std::memset(out, 0x42, s->Parameters.Read.Length);
      return TestStack::Complete(irp, STATUS_SUCCESS, s->Parameters.Read.Length);
    });
    UCHAR buffer[16] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_READ, stack.Top(), buffer, sizeof buffer, &offset, &event, &iosb);
    IoCallDriver(stack.Top(), irp);
    EXPECT_EQ(iosb.Information, sizeof buffer);
    EXPECT_EQ(buffer[15], 0x42);
    // The buffered flag gives a system buffer, the direct flag gives an MDL, and no flag gives
    // neither, leaving only UserBuffer.
    EXPECT_EQ(sawBuffer, flags == DO_BUFFERED_IO);
    EXPECT_EQ(sawMdl, flags == DO_DIRECT_IO);
  }
}

}  // namespace
