/*
 * Keeps one process-wide table, guarded by one mutex, of reference-counted kernel objects keyed by
 * address and of handles that name objects. Creating an object starts its count at 1; inserting a
 * handle to a counted object adds a reference that closing the handle drops, and the dereference
 * that reaches 0 removes the entry and runs its destroy routine outside the lock. Handles to
 * objects never passed to Create carry no reference, and ObReferenceObjectByHandle refuses them. A
 * test hook can make by-handle references of one type fail.
 */
#include "platform/km/object_manager.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/km/module_owner.h"
#include "platform/km/verifier.h"

namespace {

OBJECT_TYPE gThreadType{"Thread"};
OBJECT_TYPE gEventType{"Event"};
OBJECT_TYPE gSemaphoreType{"Semaphore"};
OBJECT_TYPE gMutantType{"Mutant"};
OBJECT_TYPE gFileType{"File"};
OBJECT_TYPE gDeviceType{"Device"};
OBJECT_TYPE gDriverType{"Driver"};
OBJECT_TYPE gKeyType{"Key"};
// Each object type is exported as a pointer to a POBJECT_TYPE, hence these second-level pointers
// behind the exported names below.
POBJECT_TYPE gThreadTypePtr = &gThreadType;
POBJECT_TYPE gEventTypePtr = &gEventType;
POBJECT_TYPE gSemaphoreTypePtr = &gSemaphoreType;
POBJECT_TYPE gMutantTypePtr = &gMutantType;
POBJECT_TYPE gFileTypePtr = &gFileType;
POBJECT_TYPE gDeviceTypePtr = &gDeviceType;
POBJECT_TYPE gDriverTypePtr = &gDriverType;
POBJECT_TYPE gKeyTypePtr = &gKeyType;

struct CountedObject {
  POBJECT_TYPE type;
  LONG_PTR references;
  platform::km::objects::Destroy destroy;
};

struct HandleEntry {
  void* object;
  POBJECT_TYPE type;
  platform::km::handles::Close close;
  const void* owner;  // load address of the module that opened it
};

struct ReferenceFailures {
  POBJECT_TYPE type = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // The first `skip` matching references succeed, then `count` of them fail; with skip 2 and count
  // 1 the third reference of that type fails and later ones succeed.
  ULONG skip = 0;
  ULONG count = 0;
};

struct Table {
  std::mutex lock;
  std::unordered_map<const void*, CountedObject> objects;
  std::unordered_map<HANDLE, HandleEntry> handles;
  // Handle numbers only grow, so a closed handle's value is not handed out again in this process.
  ULONG_PTR nextHandle = 1;
  ReferenceFailures referenceFailures;
};

// With the table's lock held: whether an armed failure takes this reference of a `type` handle.
bool TakeReferenceFailure(Table& t, POBJECT_TYPE type, NTSTATUS* status) {
  ReferenceFailures& f = t.referenceFailures;
  // A failure is armed only while count is nonzero, and only for the one type given to
  // FailReferencesByHandle.
  if (f.count == 0 || f.type != type) return false;
  if (f.skip != 0) {
    --f.skip;
    return false;
  }
  --f.count;
  *status = f.status;
  return true;
}

Table& T() {
  static auto* table = new Table;  // never destroyed: thread records are released during exit
  return *table;
}

std::string Describe(const void* object) {
  char text[40];
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

// Kernel handles look as on 64-bit Windows: multiples of 4 with the top bit set.
HANDLE MakeHandle(ULONG_PTR n) {
  // For n = 1 this gives 0xFFFFFFFF80000004 and for n = 2 0xFFFFFFFF80000008, so the first handle
  // is not null.
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0xFFFFFFFF80000000ull) + 4 * n);
}

}  // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePtr;
POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;
POBJECT_TYPE* ExSemaphoreObjectType = &gSemaphoreTypePtr;
POBJECT_TYPE* ExMutantObjectType = &gMutantTypePtr;
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE* IoDeviceObjectType = &gDeviceTypePtr;
POBJECT_TYPE* IoDriverObjectType = &gDriverTypePtr;
POBJECT_TYPE* CmKeyObjectType = &gKeyTypePtr;

LONG_PTR ObfReferenceObject(PVOID Object) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(Object);
  if (it == t.objects.end()) {
    platform::verifier::Stop(platform::verifier::StopCode::BadObject,
                             "ObReferenceObject on " + Describe(Object) + ", which is no kernel object");
    return 0;
  }
  // Returns the new count; an address never passed to Create gets a BadObject stop and 0, with no
  // entry made.
  return ++it->second.references;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  platform::km::objects::Destroy destroy;
  LONG_PTR left = 0;
  {
    Table& t = T();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(Object);
    if (it == t.objects.end()) {
      platform::verifier::Stop(platform::verifier::StopCode::ObjectReferenceUnderflow,
                               "ObDereferenceObject on " + Describe(Object) +
                                   ", which is no kernel object or has no reference left");
      return 0;
    }
    left = --it->second.references;
    if (left == 0) {
      // The destroy routine is moved out and called after the lock is released, so a routine that
      // references, dereferences or closes handles does not block on the non-recursive mutex.
      destroy = std::move(it->second.destroy);
      t.objects.erase(it);
    }
  }
  if (left == 0 && destroy) destroy(Object);
  return left;
}

// Sets *Object to null before any check, so every failure path leaves the caller's pointer null.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  *Object = nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto h = t.handles.find(Handle);
  if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
  // Checks run in order: handle, type, counted object, injected failure; a null ObjectType accepts
  // any type, and a handle to an uncounted object reports a type mismatch.
  if (ObjectType != nullptr && h->second.type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  auto o = t.objects.find(h->second.object);
  // Only counted objects can be handed out with a reference of their own.
  if (o == t.objects.end()) return STATUS_OBJECT_TYPE_MISMATCH;
  NTSTATUS injected = STATUS_SUCCESS;
  if (TakeReferenceFailure(t, h->second.type, &injected)) return injected;
  ++o->second.references;
  *Object = h->second.object;
  // HandleInformation always reports THREAD_ALL_ACCESS, whatever the handle's type.
  if (HandleInformation != nullptr) *HandleInformation = {0, THREAD_ALL_ACCESS};
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto o = t.objects.find(Object);
  // An unknown pointer returns STATUS_INVALID_PARAMETER without a verifier stop, unlike
  // ObReferenceObject.
  if (o == t.objects.end()) return STATUS_INVALID_PARAMETER;
  if (ObjectType != nullptr && o->second.type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++o->second.references;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  NTSTATUS status = platform::km::handles::CloseHandle(Handle);
  // Only an unknown handle raises a stop; the status from CloseHandle is returned either way.
  if (status == STATUS_INVALID_HANDLE) {
    platform::verifier::Stop(platform::verifier::StopCode::BadHandle,
                             "ZwClose of " + Describe(Handle) + ", which is no open kernel handle");
  }
  return status;
}

NTSTATUS NtClose(HANDLE Handle) { return ZwClose(Handle); }

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  void* object = nullptr;
  {
    Table& t = T();
    std::lock_guard<std::mutex> guard(t.lock);
    auto h = t.handles.find(Handle);
    if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
    object = h->second.object;
    auto o = t.objects.find(object);
    if (o == t.objects.end()) return STATUS_OBJECT_TYPE_MISMATCH;
    ++o->second.references;  // the object outlives a close of the handle during the wait
  }
  // The table lock is released before waiting, so other threads can signal, close or dereference
  // while this thread blocks.
  const NTSTATUS status = KeWaitForSingleObject(object, Executive, KernelMode, Alertable, Timeout);
  ObfDereferenceObject(object);
  return status;
}

namespace platform::km::objects {

void Create(void* object, POBJECT_TYPE type, Destroy destroy) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  // Assigning over an existing entry for the same address resets its count to 1 with the new type
  // and destroy routine.
  t.objects[object] = CountedObject{type, 1, std::move(destroy)};
}

bool IsCounted(const void* object) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.objects.count(object) != 0;
}

LONG_PTR ReferenceCount(const void* object) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto o = t.objects.find(object);
  return o == t.objects.end() ? 0 : o->second.references;
}

POBJECT_TYPE TypeOf(const void* object) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto o = t.objects.find(object);
  return o == t.objects.end() ? nullptr : o->second.type;
}

void FailReferencesByHandle(POBJECT_TYPE type, NTSTATUS status, ULONG skip, ULONG count) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  t.referenceFailures = ReferenceFailures{type, status, skip, count};
}

std::size_t CountOfType(POBJECT_TYPE type) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  std::size_t n = 0;
  for (const auto& [object, entry] : t.objects)
    if (entry.type == type) ++n;
  return n;
}

}  // namespace platform::km::objects

namespace platform::km::handles {

HANDLE Insert(void* object, POBJECT_TYPE type, Close close) {
  // The owner is found before taking the table lock; a handle to an uncounted object is still
  // recorded, only without a reference.
  const void* owner = detail::CallingModule();
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto o = t.objects.find(object);
  if (o != t.objects.end()) ++o->second.references;
  HANDLE handle = MakeHandle(t.nextHandle++);
  t.handles[handle] = HandleEntry{object, type, std::move(close), owner};
  return handle;
}

void* Lookup(HANDLE handle, POBJECT_TYPE type) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto h = t.handles.find(handle);
  if (h == t.handles.end()) return nullptr;
  if (type != nullptr && h->second.type != type) return nullptr;
  return h->second.object;
}

POBJECT_TYPE TypeOf(HANDLE handle) {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto h = t.handles.find(handle);
  return h == t.handles.end() ? nullptr : h->second.type;
}

NTSTATUS CloseHandle(HANDLE handle) {
  HandleEntry entry;
  bool counted = false;
  {
    Table& t = T();
    std::lock_guard<std::mutex> guard(t.lock);
    auto h = t.handles.find(handle);
    if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
    // The entry leaves the table before close runs, so a second close of the same handle gets
    // STATUS_INVALID_HANDLE; close runs before the dereference, so the handle's reference still
    // holds the object during close.
    entry = std::move(h->second);
    t.handles.erase(h);
    counted = t.objects.count(entry.object) != 0;
  }
  if (entry.close) entry.close(entry.object);
  if (counted) ObfDereferenceObject(entry.object);
  return STATUS_SUCCESS;
}

std::vector<OpenHandle> Outstanding() {
  Table& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  std::vector<OpenHandle> open;
  // Returns a copy made under the lock, so callers may walk it while handles open and close.
  for (const auto& [handle, entry] : t.handles) open.push_back({handle, entry.type, entry.object, entry.owner});
  return open;
}

std::vector<OpenHandle> OpenedBy(const void* addressInModule) {
  const void* base = detail::ModuleOf(addressInModule).base;
  std::vector<OpenHandle> open;
  // An address in no loaded module yields an empty list; owners are compared by load address.
  if (base == nullptr) return open;
  for (const auto& h : Outstanding())
    if (h.owner == base) open.push_back(h);
  return open;
}

}  // namespace platform::km::handles
