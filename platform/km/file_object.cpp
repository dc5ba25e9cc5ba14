// File objects and the requests made on them: the routing core that user mode's file calls stand on.
#include <cstring>
#include <memory>
#include <thread>

#include "platform/km/io_internal.h"
#include "platform/km/work_item_signal_hold.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace {
// Value stored in each file object's Type field.
constexpr CSHORT kIoTypeFile = 5;
// Create disposition, placed in the top byte of Create.Options when the create IRP is built.
constexpr ULONG FILE_OPEN = 0x00000001;

// Keeps the name storage beside the FILE_OBJECT so FileName.Buffer lives exactly as long as the
// object.
struct FileObjectBlock {
  FILE_OBJECT file{};
  std::u16string name;
};

// `nameBytes` may be odd (a name carrying binary create parameters); the name is kept in whole WCHARs.
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, const void* name, size_t nameBytes, ACCESS_MASK access) {
  auto* block = new FileObjectBlock();
  // Rounds up to whole WCHARs: 5 bytes gives 3 WCHARs (6 bytes), so the 5-byte copy fits and the
  // last byte stays zero; 0 bytes gives an empty string and a null Buffer.
  block->name.assign((nameBytes + 1) / sizeof(WCHAR), u'\0');
  if (nameBytes) std::memcpy(block->name.data(), name, nameBytes);
  FILE_OBJECT& f = block->file;
  f.Type = kIoTypeFile;
  f.Size = sizeof(FILE_OBJECT);
  f.DeviceObject = device;
  f.ReadAccess = (access & 0x80000000u) ? TRUE : FALSE;   // GENERIC_READ
  f.WriteAccess = (access & 0x40000000u) ? TRUE : FALSE;  // GENERIC_WRITE
  f.FileName.Buffer = block->name.empty() ? nullptr : block->name.data();
  // Length keeps the exact, possibly odd, byte count while MaximumLength is the rounded storage,
  // e.g. 5 and 6.
  f.FileName.Length = static_cast<USHORT>(nameBytes);
  f.FileName.MaximumLength = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
  // An open file keeps the device object it was opened on, as long as it exists.
  ObReferenceObject(device);
  // The delete callback releases the related-file and device references taken when the file was
  // set up, then frees the block.
  platform::km::objects::Create(&f, *IoFileObjectType, [block](void*) {
    if (block->file.RelatedFileObject) ObDereferenceObject(block->file.RelatedFileObject);
    ObDereferenceObject(block->file.DeviceObject);
    delete block;
  });
  return &f;
}

// The base of the stack `device` is on: where the stack's open files are counted. Under StackLock().
DEVOBJ_EXTENSION* BaseExt(PDEVICE_OBJECT device) {
  // Walks AttachedTo down to the lowest device, so every device of a stack shares one open-file
  // counter whichever one the file was opened on.
  DEVOBJ_EXTENSION* ext = Ext(device);
  while (ext->AttachedTo) ext = Ext(ext->AttachedTo);
  return ext;
}

void FileOpened(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> g(StackLock());
  BaseExt(device)->openFiles++;
}

// The stack's last file gone: what waited for it runs (outside the lock, as it sends requests). A close
// made by a work item hands it to a thread of its own: an unload it leads to waits for the work items.
void FileClosed(PDEVICE_OBJECT device) {
  std::function<void()> then;
  {
    std::lock_guard<std::mutex> g(StackLock());
    DEVOBJ_EXTENSION* base = BaseExt(device);
    // Only the decrement that reaches zero takes the callback, and clearing it makes it run at
    // most once.
    if (--base->openFiles == 0) {
      then = std::move(base->whenFilesClosed);
      base->whenFilesClosed = nullptr;
    }
  }
  if (!then) return;
  // On a work item thread the callback runs on a detached thread rather than inline.
  if (platform::km::work_item_signal_hold::detail::workItemThread)
    std::thread(std::move(then)).detach();
  else
    then();
}

// The device the file was opened on was removed: its driver may be gone, so no request reaches it.
bool DeviceRemoved(PFILE_OBJECT file) {
  std::lock_guard<std::mutex> g(StackLock());
  return Ext(file->DeviceObject)->deletePending;
}

// A request on an open file goes to the top of the stack the file was opened on.
PIRP NewFileIrp(PFILE_OBJECT file, PDEVICE_OBJECT top, UCHAR major, const void* caller) {
  // The stack size comes from the top device, which receives the IRP first.
  PIRP irp = AllocateManagedIrp(top->StackSize, caller);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  // Ties the managed IRP to its file; CancelFileRequests later selects IRPs by that file.
  SetManagedFile(irp, file);
  return irp;
}

NTSTATUS SendSimple(PFILE_OBJECT file, UCHAR major) {
  // Cleanup and close of a removed device's file have nobody left to tell.
  if (DeviceRemoved(file)) return STATUS_SUCCESS;
  // The top device comes back referenced, and the reference is dropped after the send whether or
  // not an IRP could be allocated.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp = NewFileIrp(file, top, major, __builtin_return_address(0));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    // Both requests are marked synchronous; only close also gets IRP_CLOSE_OPERATION.
    irp->Flags |= IRP_SYNCHRONOUS_API | (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
    IO_STATUS_BLOCK iosb{};
    status = SendAndWait(top, irp, &iosb);
  }
  ObDereferenceObject(top);
  return status;
}

NTSTATUS SendAsync(PFILE_OBJECT file, PDEVICE_OBJECT top, PIRP irp, platform::km::io::IoDone done) {
  // `done` is stored on the IRP before dispatch, and the reference on `top` taken by the caller is
  // dropped here after IofCallDriver returns.
  SetManagedDone(irp, std::move(done));
  NTSTATUS status = IofCallDriver(top, irp);
  ObDereferenceObject(top);
  return status;
}
}  // namespace

namespace platform::km::io {

namespace {
NTSTATUS Create(PDEVICE_OBJECT device, PFILE_OBJECT related, const void* name, size_t nameBytes,
                PFILE_OBJECT* file, ACCESS_MASK access) {
  *file = nullptr;
  // FileName.Length is a USHORT, and 0xFFFE is the largest even value it holds; longer names are
  // refused before anything is allocated.
  if (nameBytes > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  // A stack being removed, or one whose driver never finished initialising its device, cannot be opened.
  bool gone;
  {
    std::lock_guard<std::mutex> g(StackLock());
    // Both the device opened and the current top of its stack are checked, under the lock that
    // guards deletePending.
    gone = Ext(device)->deletePending || Ext(top)->deletePending;
  }
  if (gone || (top->Flags & DO_DEVICE_INITIALIZING)) {
    ObDereferenceObject(top);
    return STATUS_NO_SUCH_DEVICE;
  }
  PFILE_OBJECT f = NewFileObject(device, name, nameBytes, access);
  // Counted from the create on: a removal meanwhile waits for its close or its failure.
  FileOpened(device);
  if (related) {
    ObReferenceObject(related);  // dropped with the new file object
    f->RelatedFileObject = related;
  }
  PIRP irp = NewFileIrp(f, top, IRP_MJ_CREATE, __builtin_return_address(0));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    // FILE_OPEN << 24 is 0x01000000: the disposition sits in the top byte of Options.
    IoGetNextIrpStackLocation(irp)->Parameters.Create.Options = FILE_OPEN << 24;
    IO_STATUS_BLOCK iosb{};
    status = SendAndWait(top, irp, &iosb);
  }
  ObDereferenceObject(top);
  if (!NT_SUCCESS(status)) {
    // The failure path undoes the count too; FileClosed may then run a deferred removal.
    ObDereferenceObject(f);  // a failed create gets no close request
    FileClosed(device);
    return status;
  }
  *file = f;
  return status;
}
}  // namespace

NTSTATUS SendCreate(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT* file,
                    ACCESS_MASK access) {
  // Size in bytes: characters times sizeof(WCHAR), e.g. 4 characters give 8.
  return Create(device, nullptr, fileName.data(), fileName.size() * sizeof(WCHAR), file, access);
}

NTSTATUS SendCreateRelated(PFILE_OBJECT related, const void* name, ULONG nameBytes, PFILE_OBJECT* file,
                           ACCESS_MASK access) {
  if (!related) {
    *file = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  // The new file is opened on the same device as the related one.
  return Create(related->DeviceObject, related, name, nameBytes, file, access);
}

namespace {
std::mutex gCleanupGateLock;
// Optional hook called with the file before each cleanup request; SendCleanup copies it under its
// lock and calls it outside, so the hook may block or be replaced meanwhile.
std::function<void(PFILE_OBJECT)> gCleanupGate;
}  // namespace

void SetCleanupGate(std::function<void(PFILE_OBJECT)> gate) {
  std::lock_guard<std::mutex> g(gCleanupGateLock);
  gCleanupGate = std::move(gate);
}

NTSTATUS SendCleanup(PFILE_OBJECT file) {
  std::function<void(PFILE_OBJECT)> gate;
  {
    std::lock_guard<std::mutex> g(gCleanupGateLock);
    gate = gCleanupGate;
  }
  if (gate) gate(file);
  return SendSimple(file, IRP_MJ_CLEANUP);
}

NTSTATUS SendClose(PFILE_OBJECT file) {
  // Whatever the close returns, the file is dereferenced and counted closed.
  NTSTATUS status = SendSimple(file, IRP_MJ_CLOSE);
  PDEVICE_OBJECT device = file->DeviceObject;
  // The device is referenced before the file goes, because the file's delete callback drops its
  // own device reference while FileClosed still needs the device.
  ObReferenceObject(device);
  ObDereferenceObject(file);
  FileClosed(device);
  ObDereferenceObject(device);
  return status;
}

bool DeferUntilFilesClosed(PDEVICE_OBJECT pdo, std::function<void()> then) {
  std::lock_guard<std::mutex> g(StackLock());
  DEVOBJ_EXTENSION* base = BaseExt(pdo);
  // False means no file is open and the callback was not kept, so the caller must act itself; a
  // second deferral replaces the first.
  if (base->openFiles == 0) return false;
  base->whenFilesClosed = std::move(then);
  return true;
}

NTSTATUS SendRead(PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG offset, IoDone done) {
  if (DeviceRemoved(file)) return STATUS_DELETE_PENDING;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp = NewFileIrp(file, top, IRP_MJ_READ, __builtin_return_address(0));
  // On either failure the IRP and the top reference are released and nothing is sent, so `done`
  // never runs.
  if (!irp || !SetUpTransferBuffers(irp, top, IRP_MJ_READ, buffer, length)) {
    if (irp) FinishManagedIrp(irp);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset.QuadPart = offset;
  // From here on the result arrives through `done`; the returned status is the dispatch routine's.
  return SendAsync(file, top, irp, std::move(done));
}

NTSTATUS SendWrite(PFILE_OBJECT file, const void* buffer, ULONG length, LONGLONG offset, IoDone done) {
  if (DeviceRemoved(file)) return STATUS_DELETE_PENDING;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp = NewFileIrp(file, top, IRP_MJ_WRITE, __builtin_return_address(0));
  if (!irp || !SetUpTransferBuffers(irp, top, IRP_MJ_WRITE, const_cast<void*>(buffer), length)) {
    if (irp) FinishManagedIrp(irp);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Write.Length = length;
  next->Parameters.Write.ByteOffset.QuadPart = offset;
  return SendAsync(file, top, irp, std::move(done));
}

namespace {
NTSTATUS SendIoctl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, IoDone done, bool* dispatched) {
  *dispatched = false;
  if (DeviceRemoved(file)) return STATUS_DELETE_PENDING;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp = NewFileIrp(file, top, IRP_MJ_DEVICE_CONTROL, __builtin_return_address(0));
  if (irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  }
  // Buffers are set up only after the lengths are in the stack location.
  if (!irp || !SetUpIoctlBuffers(irp, code, input, inputLength, output, outputLength)) {
    if (irp) FinishManagedIrp(irp);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *dispatched = true;
  return SendAsync(file, top, irp, std::move(done));
}
}  // namespace

NTSTATUS SendDeviceIoControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, IoDone done) {
  bool dispatched;
  return SendIoctl(file, code, input, inputLength, output, outputLength, std::move(done), &dispatched);
}

Completion DeviceIoControlSync(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                               void* output, ULONG outputLength) {
  struct Wait {
    KEVENT event;
    Completion result{STATUS_PENDING, 0, 0};
  };
  // Shared with the completion callback, so a completion that arrives after an early return still
  // writes into live memory.
  auto wait = std::make_shared<Wait>();
  KeInitializeEvent(&wait->event, NotificationEvent, FALSE);
  bool dispatched;
  NTSTATUS status = SendIoctl(
      file, code, input, inputLength, output, outputLength,
      [wait](const Completion& c) {
        wait->result = c;
        KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
      },
      &dispatched);
  if (!dispatched) return {status, 0, 0};
  // A final status with the event still unset means the dispatch routine returned without
  // completing the IRP; it is reported instead of waiting forever.
  if (status != STATUS_PENDING && !KeReadStateEvent(&wait->event)) {
    Stop(StopCode::IrpMisuse,
         "a dispatch routine returned " + StatusText(status) +
             " without completing its IRP (return STATUS_PENDING for a request completed later)");
    return {status, 0, 0};
  }
  // For a completed request the event is already set and the wait returns at once.
  KeWaitForSingleObject(&wait->event, Executive, KernelMode, FALSE, nullptr);
  return wait->result;
}

size_t CancelFileRequests(PFILE_OBJECT file, PETHREAD issuer) {
  std::vector<PIRP> pinned;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [irp, rec] : t.records) {
      if (!rec.managed || rec.freed || rec.file != file || rec.location > rec.stackCount) continue;
      // A null issuer cancels the file's requests from every thread.
      if (issuer && irp->Tail.Overlay.Thread != issuer) continue;
      // The pin keeps the IRP's memory alive while IoCancelIrp runs outside the table lock.
      rec.pins++;
      pinned.push_back(irp);
    }
  }
  size_t cancelled = 0;
  for (PIRP irp : pinned) {
    if (IoCancelIrp(irp)) ++cancelled;
    bool free = false;
    {
      auto& t = Irps();
      std::lock_guard<std::mutex> g(t.lock);
      auto& rec = t.records[irp];
      // An IRP that finished while pinned is freed by the last unpin.
      if (--rec.pins == 0 && rec.finishedWhilePinned) free = true;
    }
    if (free) FreeIrpMemory(irp);
  }
  // Counts only IRPs for which IoCancelIrp returned TRUE.
  return cancelled;
}

}  // namespace platform::km::io
