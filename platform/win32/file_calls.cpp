// File handles on devices over the I/O manager's routing core. A handle object counts its handles: the last
// one closed sends cleanup; the file object itself (shared with every request in flight) is closed once the
// last request has completed as well, on the system worker when that happens in a completion.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/device_interface.h"
#include "platform/km/io.h"
#include "platform/km/irql.h"
#include "platform/win32/files.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_errors.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait.h"

namespace platform::win32 {

namespace {

namespace io = platform::km::io;

constexpr ACCESS_MASK kFileReadAttributes = 0x0080;
constexpr ACCESS_MASK kFileWriteAttributes = 0x0100;
constexpr ACCESS_MASK kFileReadEa = 0x0008;
constexpr ACCESS_MASK kFileWriteEa = 0x0010;
constexpr ACCESS_MASK kFileAppendData = 0x0004;
constexpr ACCESS_MASK kFileExecute = 0x0020;
const GenericMapping kFileMapping{
    STANDARD_RIGHTS_READ | FILE_READ_DATA | kFileReadAttributes | kFileReadEa | SYNCHRONIZE,
    STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | kFileWriteAttributes | kFileWriteEa | kFileAppendData |
        SYNCHRONIZE,
    STANDARD_RIGHTS_EXECUTE | kFileReadAttributes | kFileExecute | SYNCHRONIZE,
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF};

std::atomic<size_t> g_outstanding{0};

// Severity "error" (0xC...): warnings such as STATUS_BUFFER_OVERFLOW still deliver their data.
constexpr bool IsErrorStatus(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// The open file: shared by the handle object and every request in flight.
class FileCore : public std::enable_shared_from_this<FileCore> {
 public:
  explicit FileCore(PFILE_OBJECT file) : file_(file) {}
  PFILE_OBJECT File() const { return file_; }

  void RequestStarted() {
    std::lock_guard guard(lock_);
    ++inFlight_;
    ++g_outstanding;
  }
  // Called in the completion context: the close waits for the last request.
  void RequestEnded() {
    bool closeNow;
    {
      std::lock_guard guard(lock_);
      --inFlight_;
      --g_outstanding;
      closeNow = cleanedUp_ && inFlight_ == 0 && !closing_;
      if (closeNow) closing_ = true;
    }
    if (closeNow) QueueClose();
  }
  // The last handle went: cleanup now (the driver cancels what it queued), close when nothing holds the file.
  void LastHandleClosed() {
    io::SendCleanup(file_);
    bool closeNow;
    {
      std::lock_guard guard(lock_);
      cleanedUp_ = true;
      closeNow = inFlight_ == 0 && !closing_;
      if (closeNow) closing_ = true;
    }
    if (closeNow) io::SendClose(file_);
  }

  // Set when the owning process has ended: completions no longer reach its memory, events or threads.
  std::atomic<bool> ownerEnded{false};

 private:
  // A completion may run in a DPC, or inside the driver's own dispatch: the close goes to the worker.
  void QueueClose() {
    PIO_WORKITEM item = IoAllocateWorkItem(file_->DeviceObject);
    if (!item) {
      io::SendClose(file_);
      return;
    }
    auto* context = new std::pair<PIO_WORKITEM, std::shared_ptr<FileCore>>(item, shared_from_this());
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID p) {
          auto* c = static_cast<std::pair<PIO_WORKITEM, std::shared_ptr<FileCore>>*>(p);
          io::SendClose(c->second->file_);
          IoFreeWorkItem(c->first);
          delete c;
        },
        DelayedWorkQueue, context);
  }

  PFILE_OBJECT file_;
  std::mutex lock_;
  size_t inFlight_ = 0;
  bool cleanedUp_ = false;
  bool closing_ = false;
};

class DeviceFile : public Object {
 public:
  DeviceFile(std::shared_ptr<FileCore> core, bool overlapped)
      : Object(ObjectType::File), core(std::move(core)), overlapped(overlapped) {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
  }
  void* WaitObject() override { return &event; }
  const GenericMapping& Mapping() const override { return kFileMapping; }
  void HandleOpened() override { handles.fetch_add(1); }
  void HandleClosed(Process&, HANDLE) override {
    if (handles.fetch_sub(1) == 1) core->LastHandleClosed();
  }

  std::shared_ptr<FileCore> core;
  const bool overlapped;
  KEVENT event;  // the handle's own signal: reset when a request is issued, set when one completes
  std::atomic<int> handles{0};
};

// Files a process opened, so that its end can cancel their requests.
struct ProcessFiles {
  std::mutex lock;
  std::vector<std::weak_ptr<FileCore>> files;
};
const char kProcessFilesKey = 0;

void CancelRequestsOfEndedProcess(Process& process, bool) {
  auto slot = std::static_pointer_cast<ProcessFiles>(process.Slot(&kProcessFilesKey, nullptr));
  if (!slot) return;
  std::vector<std::shared_ptr<FileCore>> open;
  {
    std::lock_guard guard(slot->lock);
    for (auto& w : slot->files)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) {
    c->ownerEnded = true;
    io::CancelFileRequests(c->File());
  }
}

void RememberFile(const std::shared_ptr<FileCore>& core) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { Process::AddEndHook(CancelRequestsOfEndedProcess); });
  auto slot = std::static_pointer_cast<ProcessFiles>(
      Process::Current().Slot(&kProcessFilesKey, [] { return std::make_shared<ProcessFiles>(); }));
  std::lock_guard guard(slot->lock);
  std::erase_if(slot->files, [](const std::weak_ptr<FileCore>& w) { return w.expired(); });
  slot->files.push_back(core);
}

// One request from issue to completion. What the caller sees (status block, event, completion routine) is
// applied once both the dispatch routine has returned and the request has completed; a request that failed
// at once (an error status, not pended) reaches neither the event nor the routine, as on Windows.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(std::shared_ptr<DeviceFile> file, LPOVERLAPPED overlapped, ObjectRef event,
          LPOVERLAPPED_COMPLETION_ROUTINE routine)
      : file_(std::move(file)),
        overlapped_(overlapped),
        event_(std::move(event)),
        routine_(routine),
        issuer_(KeGetCurrentThread()) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
  }

  // Issues the request through `send` and returns the dispatch routine's status.
  template <class Send>
  NTSTATUS Issue(Send&& send) {
    file_->core->RequestStarted();
    if (overlapped_) {
      overlapped_->InternalHigh = 0;
      __atomic_store_n(&overlapped_->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    }
    if (event_)
      KeResetEvent(static_cast<PRKEVENT>(event_->WaitObject()));
    else
      KeResetEvent(&file_->event);
    auto self = shared_from_this();
    NTSTATUS status = send([self](const io::Completion& c) { self->Completed(c); });
    bool finish;
    {
      std::lock_guard guard(lock_);
      dispatched_ = true;
      pended_ = status == STATUS_PENDING;
      // Refused before reaching a driver (no IRP, no buffer): nothing will complete it.
      if (!completed_ && !pended_) {
        completed_ = true;
        result_ = io::Completion{status, 0, 0};
      }
      finish = completed_;
    }
    if (finish) Finish();
    return status;
  }

  // Synchronous callers wait here for the final completion.
  io::Completion Wait() {
    void* object = &done_;
    WaitDispatcherObjects(1, &object, false, INFINITE, false);
    return result_;
  }

 private:
  void Completed(const io::Completion& c) {
    bool finish;
    {
      std::lock_guard guard(lock_);
      if (completed_) return;  // the refusal was reported already
      result_ = c;
      completed_ = true;
      finish = dispatched_;
    }
    if (finish) Finish();
  }

  void Finish() {
    const NTSTATUS status = result_.status;
    const bool reported = pended_ || !IsErrorStatus(status);
    if (reported && !file_->core->ownerEnded) {
      if (overlapped_) {
        overlapped_->InternalHigh = result_.information;
        __atomic_store_n(&overlapped_->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
      }
      if (event_) SetEventObject(event_);
      KeSetEvent(&file_->event, IO_NO_INCREMENT, FALSE);
      if (routine_) {
        auto routine = routine_;
        auto* overlapped = overlapped_;
        DWORD error = RtlNtStatusToDosError(status);
        auto bytes = static_cast<DWORD>(result_.information);
        platform::km::QueueApc(issuer_,
                               [routine, error, bytes, overlapped] { routine(error, bytes, overlapped); });
      }
    }
    KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    file_->core->RequestEnded();
  }

  std::shared_ptr<DeviceFile> file_;
  LPOVERLAPPED overlapped_;
  ObjectRef event_;
  LPOVERLAPPED_COMPLETION_ROUTINE routine_;
  PKTHREAD issuer_;
  KEVENT done_;
  std::mutex lock_;
  bool dispatched_ = false;
  bool pended_ = false;
  bool completed_ = false;
  io::Completion result_{STATUS_PENDING, 0, 0};
};

std::shared_ptr<DeviceFile> ReferenceFile(HANDLE handle, ACCESS_MASK needed) {
  return std::static_pointer_cast<DeviceFile>(ReferenceHandle(handle, ObjectType::File, needed));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL FailStatus(NTSTATUS status) { return Fail(RtlNtStatusToDosError(status)); }

enum class Mode { Wait, Overlapped, Routine };

// The shared path of every read, write and control: issue, then wait (synchronous handle or no OVERLAPPED),
// report ERROR_IO_PENDING, or report the immediate result.
template <class Send>
BOOL Transfer(const std::shared_ptr<DeviceFile>& file, LPOVERLAPPED overlapped, Mode mode,
              LPOVERLAPPED_COMPLETION_ROUTINE routine, LPDWORD bytes, Send&& send) {
  if (bytes) *bytes = 0;
  ObjectRef event;
  if (overlapped && mode != Mode::Routine && overlapped->hEvent) {
    event = ReferenceHandle(overlapped->hEvent, ObjectType::Event, EVENT_MODIFY_STATE);
    if (!event) return FALSE;
  }
  auto request = std::make_shared<Request>(file, overlapped, std::move(event), routine);
  NTSTATUS status = request->Issue(std::forward<Send>(send));
  if (mode == Mode::Wait) {
    io::Completion c = request->Wait();
    if (bytes && !IsErrorStatus(c.status)) *bytes = static_cast<DWORD>(c.information);
    if (NT_SUCCESS(c.status)) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    return FailStatus(c.status);
  }
  if (status == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  if (IsErrorStatus(status)) return FailStatus(status);
  io::Completion c = request->Wait();  // completed before the dispatch routine returned
  if (bytes) *bytes = static_cast<DWORD>(c.information);
  // A routine form succeeds for any result that is not an error: the routine reports it.
  if (NT_SUCCESS(c.status) || mode == Mode::Routine) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return FailStatus(c.status);
}

Mode ModeOf(const DeviceFile& file, LPOVERLAPPED overlapped) {
  return file.overlapped && overlapped ? Mode::Overlapped : Mode::Wait;
}

LONGLONG OffsetOf(LPOVERLAPPED overlapped) {
  if (!overlapped) return 0;
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

// ReadFile and WriteFile in all their forms.
BOOL Transfer(UCHAR major, HANDLE handle, void* buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped,
              Mode mode, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (bytes) *bytes = 0;
  const bool read = major == IRP_MJ_READ;
  auto file = ReferenceFile(handle, read ? FILE_READ_DATA : FILE_WRITE_DATA);
  if (!file) return FALSE;
  if (mode == Mode::Wait) mode = ModeOf(*file, overlapped);
  LONGLONG offset = OffsetOf(overlapped);
  PFILE_OBJECT f = file->core->File();
  return Transfer(file, overlapped, mode, routine, bytes, [&](io::IoDone done) {
    return read ? io::SendRead(f, buffer, length, offset, std::move(done))
                : io::SendWrite(f, buffer, length, offset, std::move(done));
  });
}

// The routine forms need an overlapped handle, an OVERLAPPED and a routine.
bool RoutineArgumentsValid(HANDLE handle, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!overlapped || !routine) return Fail(ERROR_INVALID_PARAMETER);
  auto file = ReferenceFile(handle, 0);
  if (!file) return false;
  if (!file->overlapped) return Fail(ERROR_INVALID_PARAMETER);
  return true;
}

}  // namespace

size_t OutstandingFileRequests() { return g_outstanding.load(); }

}  // namespace platform::win32

using namespace platform::win32;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)shareMode;
  (void)templateFile;
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A device cannot be created or truncated: only the opening dispositions reach it.
  if (creationDisposition != OPEN_EXISTING && creationDisposition != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  PDEVICE_OBJECT device = nullptr;
  std::u16string name;
  NTSTATUS status = platform::km::io::ResolveInterfacePath(fileName, &device, &name);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  ACCESS_MASK granted = MapGenericMask(desiredAccess, kFileMapping) | SYNCHRONIZE;
  PFILE_OBJECT file = nullptr;
  status = platform::km::io::SendCreate(device, name, &file, desiredAccess);
  ObDereferenceObject(device);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  auto core = std::make_shared<FileCore>(file);
  RememberFile(core);
  auto object = std::make_shared<DeviceFile>(core, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
  HANDLE handle = InsertHandle(object, granted, sa != nullptr && sa->bInheritHandle);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  return Transfer(IRP_MJ_READ, file, buffer, bytesToRead, bytesRead, overlapped, Mode::Wait, nullptr);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  return Transfer(IRP_MJ_WRITE, file, const_cast<LPVOID>(buffer), bytesToWrite, bytesWritten, overlapped,
                  Mode::Wait, nullptr);
}

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
  if (!RoutineArgumentsValid(file, overlapped, completionRoutine)) return FALSE;
  if (!Transfer(IRP_MJ_READ, file, buffer, bytesToRead, nullptr, overlapped, Mode::Routine,
                completionRoutine) &&
      GetLastError() != ERROR_IO_PENDING)
    return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
  if (!RoutineArgumentsValid(file, overlapped, completionRoutine)) return FALSE;
  if (!Transfer(IRP_MJ_WRITE, file, const_cast<LPVOID>(buffer), bytesToWrite, nullptr, overlapped,
                Mode::Routine, completionRoutine) &&
      GetLastError() != ERROR_IO_PENDING)
    return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (bytesReturned) *bytesReturned = 0;
  // The code's access bits say which rights the handle needs, as the I/O manager checks them.
  ACCESS_MASK needed = 0;
  ULONG access = (ioControlCode >> 14) & 3;
  if (access & FILE_READ_ACCESS) needed |= FILE_READ_DATA;
  if (access & FILE_WRITE_ACCESS) needed |= FILE_WRITE_DATA;
  auto file = ReferenceFile(device, needed);
  if (!file) return FALSE;
  PFILE_OBJECT f = file->core->File();
  return Transfer(file, overlapped, ModeOf(*file, overlapped), nullptr, bytesReturned, [&](io::IoDone done) {
    return io::SendDeviceIoControl(f, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                   std::move(done));
  });
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  auto object = ReferenceFile(file, 0);
  if (!object) return FALSE;
  if (!HasOverlappedIoCompleted(overlapped)) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    ObjectRef event;
    if (overlapped->hEvent) {
      event = ReferenceHandle(overlapped->hEvent, ObjectType::Event, SYNCHRONIZE);
      if (!event) return FALSE;
    }
    void* waitObject = event ? event->WaitObject() : object->WaitObject();
    WaitDispatcherObjects(1, &waitObject, false, INFINITE, false);
    if (!HasOverlappedIoCompleted(overlapped)) return Fail(ERROR_IO_INCOMPLETE);
  }
  auto status = static_cast<NTSTATUS>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
  if (bytesTransferred) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (NT_SUCCESS(status)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return FailStatus(status);
}

BOOL CancelIo(HANDLE file) {
  auto object = ReferenceFile(file, 0);
  if (!object) return FALSE;
  platform::km::io::CancelFileRequests(object->core->File(), KeGetCurrentThread());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
