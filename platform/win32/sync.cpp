/*
 * Named and unnamed events, mutexes and semaphores, each a thin Object subclass around a kernel
 * event, mutant or semaphore that WaitObject exposes to the wait functions. Every create goes
 * through CreateObject: it captures the descriptor, then either inserts a handle to a new object
 * or, when the name already exists, checks the type and opens the existing object. Opens by name
 * go through OpenObject. The Set, Reset and Release calls first resolve the handle with
 * ReferenceHandle, demanding the right each operation needs, and only then act on the kernel
 * object. The last error is set to ERROR_SUCCESS or ERROR_ALREADY_EXISTS on every successful
 * create, so callers can tell whether they opened an existing object.
 */
#include "platform/win32/sync.h"

#include "platform/km/dispatcher.h"
#include "platform/win32/last_error.h"
#include "platform/win32/object_directory.h"
#include "platform/win32/process.h"

namespace platform::win32 {

namespace {

// Each mapping gives the type's meaning of generic read, write, execute and all, used both to map
// a creator's desired access and to check later opens.
const GenericMapping kEventMapping{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                   STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
const GenericMapping kMutexMapping{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};
const GenericMapping kSemaphoreMapping{STANDARD_RIGHTS_READ | 0x1,
                                       STANDARD_RIGHTS_WRITE | SEMAPHORE_MODIFY_STATE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, SEMAPHORE_ALL_ACCESS};

class Event : public Object {
 public:
  // A manual-reset event is a notification event, which stays signalled until it is reset; an
  // auto-reset event is a synchronization event, which releases one waiter and clears itself.
  Event(bool manualReset, bool initial) : Object(ObjectType::Event) {
    KeInitializeEvent(&event, manualReset ? NotificationEvent : SynchronizationEvent, initial ? TRUE : FALSE);
  }
  void* WaitObject() override { return &event; }
  const GenericMapping& Mapping() const override { return kEventMapping; }
  KEVENT event;
};

class Mutex : public Object {
 public:
  explicit Mutex(bool initialOwner) : Object(ObjectType::Mutex) {
    KeInitializeMutant(&mutant, initialOwner ? TRUE : FALSE);
  }
  ~Mutex() override {
    // Ownership ends with the object; the owner's list must not keep pointing at it.
    platform::km::AbandonMutant(&mutant);
  }
  void* WaitObject() override { return &mutant; }
  const GenericMapping& Mapping() const override { return kMutexMapping; }
  KMUTANT mutant;
};

class Semaphore : public Object {
 public:
  // The counts are checked by CreateSemaphoreW before this constructor can run.
  Semaphore(LONG initial, LONG maximum) : Object(ObjectType::Semaphore) {
    KeInitializeSemaphore(&semaphore, initial, maximum);
  }
  void* WaitObject() override { return &semaphore; }
  const GenericMapping& Mapping() const override { return kSemaphoreMapping; }
  KSEMAPHORE semaphore;
};

// Shared create-or-open of every named kind.
HANDLE CreateObject(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, ObjectType type, DWORD desiredAccess,
                    const GenericMapping& mapping, const std::function<std::shared_ptr<Object>()>& make) {
  // The descriptor is captured before any lookup, so a malformed one fails (with CaptureSecurity's
  // last error) without creating or opening anything.
  Process& process = Process::Current();
  bool inherit = sa != nullptr && sa->bInheritHandle;
  ObjectSecurity security;
  if (!CaptureSecurity(sa, process.GetAccount(), mapping, &security)) return nullptr;
  // Runs only when a new object is actually made, and stamps it with the descriptor captured
  // above.
  auto build = [&]() -> ObjectRef {
    ObjectRef object = make();
    object->security = security;
    return object;
  };
  // An unnamed object, or one with an empty name, skips the access check: the creator gets exactly
  // the rights it asked for, after generic rights are mapped.
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(build(), MapGenericMask(desiredAccess, mapping), inherit);
  }
  std::u16string path;
  if (!NamedObjectPath(name, process.Session(), &path)) return nullptr;
  bool existed = false;
  ObjectRef object = CreateOrOpenNamed(path, build, &existed);
  if (!object) return nullptr;
  if (!existed) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(object, MapGenericMask(desiredAccess, mapping), inherit);
  }
  // A name already taken by a different kind of object fails with ERROR_INVALID_HANDLE.
  if (object->Type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An existing object is opened like an open by name, with the unmapped desired access.
  // ERROR_ALREADY_EXISTS is set only on success, so a failed open keeps its own error.
  HANDLE handle = OpenObjectHandle(object, desiredAccess, inherit);
  if (handle != nullptr) SetLastError(ERROR_ALREADY_EXISTS);
  return handle;
}

HANDLE OpenObject(DWORD desiredAccess, BOOL inherit, LPCWSTR name, ObjectType type) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string path;
  if (!NamedObjectPath(name, Process::Current().Session(), &path)) return nullptr;
  ObjectRef object = LookupNamed(path);
  // An unknown name is reported as ERROR_FILE_NOT_FOUND.
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (object->Type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return OpenObjectHandle(object, desiredAccess, inherit != 0);
}

}  // namespace

void SetEventObject(const ObjectRef& event) {
  // A null object or one of another type is ignored silently.
  if (event && event->Type() == ObjectType::Event) KeSetEvent(&static_cast<Event&>(*event).event, 0, FALSE);
}

bool IsMutexObject(const Object& object) { return object.Type() == ObjectType::Mutex; }

}  // namespace platform::win32

using namespace platform::win32;

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
  return CreateObject(sa, name, ObjectType::Event, desiredAccess, kEventMapping, [flags] {
    return std::make_shared<Event>((flags & CREATE_EVENT_MANUAL_RESET) != 0,
                                   (flags & CREATE_EVENT_INITIAL_SET) != 0);
  });
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (initialState ? CREATE_EVENT_INITIAL_SET : 0);
  return CreateEventExW(sa, name, flags, EVENT_ALL_ACCESS);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) {
  return OpenObject(desiredAccess, inherit, name, ObjectType::Event);
}

BOOL SetEvent(HANDLE event) {
  // The handle must carry EVENT_MODIFY_STATE; ReferenceHandle fails otherwise, as it does for a
  // wrong or invalid handle.
  auto object = ReferenceHandle(event, ObjectType::Event, EVENT_MODIFY_STATE);
  if (!object) return FALSE;
  KeSetEvent(&static_cast<Event&>(*object).event, 0, FALSE);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = ReferenceHandle(event, ObjectType::Event, EVENT_MODIFY_STATE);
  if (!object) return FALSE;
  KeResetEvent(&static_cast<Event&>(*object).event);
  return TRUE;
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
  bool owned = false;
  HANDLE handle = CreateObject(sa, name, ObjectType::Mutex, desiredAccess, kMutexMapping, [&] {
    // This is set only when the factory runs, that is, when a new mutex is created. Opening an
    // existing named mutex never takes ownership, even with CREATE_MUTEX_INITIAL_OWNER.
    owned = (flags & CREATE_MUTEX_INITIAL_OWNER) != 0;
    return std::make_shared<Mutex>(owned);
  });
  if (handle != nullptr && owned) {
    // The error is saved and restored around the bookkeeping, so the caller still sees the
    // ERROR_SUCCESS left by the create.
    DWORD error = GetLastError();
    NoteMutexAcquired(ReferenceHandle(handle, ObjectType::Mutex, 0));
    SetLastError(error);
  }
  return handle;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
  return CreateMutexExW(sa, name, initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTEX_ALL_ACCESS);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) {
  return OpenObject(desiredAccess, inherit, name, ObjectType::Mutex);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = ReferenceHandle(mutex, ObjectType::Mutex, 0);
  if (!object) return FALSE;
  // No handle right is demanded here; whether the caller may release depends only on ownership,
  // and a refusal becomes ERROR_NOT_OWNER.
  if (!NT_SUCCESS(platform::km::TryReleaseMutant(&static_cast<Mutex&>(*object).mutant, nullptr))) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  // For example, an initial count of 3 with a maximum of 2, a negative initial count, or a maximum
  // of 0 is rejected before any object or name is touched.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateObject(sa, name, ObjectType::Semaphore, SEMAPHORE_ALL_ACCESS, kSemaphoreMapping,
                      [=] { return std::make_shared<Semaphore>(initialCount, maximumCount); });
}

HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) {
  return OpenObject(desiredAccess, inherit, name, ObjectType::Semaphore);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  // The handle is validated before the count, so a bad handle reports its own error even when
  // releaseCount is also invalid.
  auto object = ReferenceHandle(semaphore, ObjectType::Semaphore, SEMAPHORE_MODIFY_STATE);
  if (!object) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Any failure of the kernel release is reported as ERROR_TOO_MANY_POSTS; previousCount is passed
  // straight through.
  if (!NT_SUCCESS(platform::km::TryReleaseSemaphore(&static_cast<Semaphore&>(*object).semaphore, releaseCount,
                                                    previousCount))) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}
