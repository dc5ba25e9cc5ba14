/*
 * A PnP function driver for the channel tests, built on one process-wide State guarded by a mutex.
 * DriverEntry installs the dispatch routines, and AddDevice attaches an FDO and registers two
 * interfaces, which are enabled when the device starts. Nonzero-length READs and WRITEs, and
 * kPendControl controls, are marked pending and parked in the shared queue with CancelQueued as
 * their cancel routine. The test side takes them out through Take, which claims each IRP by
 * clearing its cancel routine, so either the canceller or the completer gets it, never both.
 * Cleanup drains the closing file's requests unless keepAtCleanup is set; events and the last
 * WRITE's bytes are recorded for the tests to read.
 */
#include "tests/platform/win32/channel_test_driver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/km/device_interface.h"
#include "tests/platform/io/fake_bus.h"

namespace testing_channel {

namespace {

// Constructed with placement new inside the device extension, so removal must run its destructor
// explicitly before deleting the device.
struct Extension {
  PDEVICE_OBJECT lower;
  UNICODE_STRING links[2];
  std::u16string linkText[2];
};

struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<PIRP> queue;
  std::vector<std::string> events;
  std::vector<UCHAR> written;
  bool keepAtCleanup = false;
};
State& S() {
  // Allocated on first use and never freed; one instance serves every device and file the driver
  // sees.
  static auto* s = new State();
  return *s;
}

void Log(const char* what) {
  std::lock_guard g(S().lock);
  S().events.push_back(what);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is released at once. The IRP is then removed only if it is still queued,
  // and it is completed outside the mutex.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    std::lock_guard g(S().lock);
    auto it = std::find(S().queue.begin(), S().queue.end(), irp);
    if (it != S().queue.end()) S().queue.erase(it);
    S().events.push_back("cancel");
  }
  Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Queue(PIRP irp) {
  // Always marked pending, because this path returns STATUS_PENDING even when it completes the IRP
  // at once.
  IoMarkIrpPending(irp);
  {
    std::lock_guard g(S().lock);
    IoSetCancelRoutine(irp, CancelQueued);
    // If the IRP is already cancelled and the routine can be taken back, the canceller never calls
    // it, so the IRP is completed below. If taking it back fails, CancelQueued is running or about
    // to run; it waits on this same mutex, so the IRP is queued first for it to find and remove.
    if (!irp->Cancel || !IoSetCancelRoutine(irp, nullptr)) {
      S().queue.push_back(irp);
      S().changed.notify_all();
      return STATUS_PENDING;
    }
  }
  Complete(irp, STATUS_CANCELLED);  // cancelled before it was queued
  return STATUS_PENDING;
}

// Takes the oldest queued request matching `match` out of the queue, unless its cancel routine runs.
template <class Match>
PIRP Take(Match&& match) {
  std::lock_guard g(S().lock);
  for (auto it = S().queue.begin(); it != S().queue.end(); ++it) {
    // A null from IoSetCancelRoutine means the cancel routine already owns the IRP, so it is left
    // for CancelQueued to erase.
    if (!match(*it) || !IoSetCancelRoutine(*it, nullptr)) continue;
    PIRP irp = *it;
    S().queue.erase(it);
    return irp;
  }
  return nullptr;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Length is in bytes, hence the division by 2; a null buffer gives an empty name.
  std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / 2);
  // Only ASCII is lower-cased, which is enough for "\ASIO" to open as well.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; });
  if (name != u"\\asio") return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  Log("create");
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  Log("cleanup");
  bool keep;
  {
    std::lock_guard g(S().lock);
    keep = S().keepAtCleanup;
  }
  // Take releases the mutex before each return, so every drained IRP is completed as cancelled
  // without the lock held.
  while (!keep) {
    PIRP queued = Take([&](PIRP q) { return IoGetCurrentIrpStackLocation(q)->FileObject == file; });
    if (!queued) break;
    Complete(queued, STATUS_CANCELLED);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  Log("close");
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchTransfer(PDEVICE_OBJECT, PIRP irp) {
  // Parameters.Read.Length and Parameters.Write.Length occupy the same place in a stack location,
  // so this test serves WRITEs too.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) return Complete(irp, STATUS_SUCCESS);
  return Queue(irp);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      // With METHOD_BUFFERED, input and output share SystemBuffer, so the reversal happens in
      // place; "abc" comes back as "cba" with 3 bytes reported.
      std::reverse(buffer, buffer + in);
      return Complete(irp, STATUS_SUCCESS, in);
    case kBusy:
      return Complete(irp, STATUS_DEVICE_BUSY);
    case kOverflow:
      std::fill(buffer, buffer + out, UCHAR{0x11});
      // A warning status, so the whole filled output length is still reported.
      return Complete(irp, STATUS_BUFFER_OVERFLOW, out);
    case kPendControl:
      return Queue(irp);
    case kReadAccess:
      // The driver makes no check of its own; the read right appears only in the control code's
      // access field.
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, STATUS_NOT_SUPPORTED);
  }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MinorFunction == IRP_MN_START_DEVICE) {
    // Lower drivers handle the start first. Both interfaces are enabled only on success, and
    // because the IRP was waited for, this routine completes it.
    NTSTATUS status = testing_bus::PassDownAndWait(ext->lower, irp);
    for (auto& link : ext->links)
      if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&link, TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    // The links are freed, the device detached and the extension destroyed only after the IRP has
    // gone down, and nothing touches `ext` after its destructor.
    for (auto& link : ext->links) RtlFreeUnicodeString(&link);
    IoDetachDevice(ext->lower);
    ext->~Extension();
    IoDeleteDevice(fdo);
    return status;
  }
  if (s->MinorFunction == IRP_MN_SURPRISE_REMOVAL || s->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
    irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = new (fdo->DeviceExtension) Extension();
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  const char16_t* references[2] = {kWaveReference, u"midi"};
  for (int i = 0; i < 2; ++i) {
    std::u16string ref = references[i];
    // Lengths are in bytes and leave out the terminator.
    UNICODE_STRING r{static_cast<USHORT>(ref.size() * 2), static_cast<USHORT>(ref.size() * 2), ref.data()};
    IoRegisterDeviceInterface(pdo, &kTestInterfaceClass, &r, &ext->links[i]);
  }
  // Clearing DO_DEVICE_INITIALIZING lets the device take requests. DO_DIRECT_IO makes READ and
  // WRITE buffers arrive as MDLs, which CompleteNext maps.
  fdo->Flags = (fdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_DIRECT_IO;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  return STATUS_SUCCESS;
}

std::vector<std::string> Events() {
  std::lock_guard g(S().lock);
  return S().events;
}

void ClearEvents() {
  std::lock_guard g(S().lock);
  S().events.clear();
}

size_t Queued() {
  std::lock_guard g(S().lock);
  return S().queue.size();
}

void WaitQueued(size_t count) {
  std::unique_lock l(S().lock);
  // Returns at once if `count` requests are already waiting; the wait is woken by Queue's
  // notify_all.
  S().changed.wait(l, [&] { return S().queue.size() >= count; });
}

bool CompleteNext(UCHAR major, NTSTATUS status, UCHAR fill) {
  PIRP irp = Take([&](PIRP q) { return IoGetCurrentIrpStackLocation(q)->MajorFunction == major; });
  if (!irp) return false;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  // Only a successful READ or WRITE touches the buffer and reports its full requested length;
  // failures and controls report 0.
  if (NT_SUCCESS(status) && (major == IRP_MJ_READ || major == IRP_MJ_WRITE)) {
    auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    information = s->Parameters.Read.Length;
    if (major == IRP_MJ_READ) {
      std::fill(p, p + information, fill);
    } else {
      std::lock_guard g(S().lock);
      // Copied under the mutex because LastWritten may read it from another thread.
      S().written.assign(p, p + information);
    }
  }
  KIRQL old;
  // The IRQL is raised around the completion so that completion routines run at DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Complete(irp, status, information);
  KeLowerIrql(old);
  return true;
}

void KeepRequestsAtCleanup(bool keep) {
  std::lock_guard g(S().lock);
  S().keepAtCleanup = keep;
}

std::vector<UCHAR> LastWritten() {
  std::lock_guard g(S().lock);
  return S().written;
}

}  // namespace testing_channel
