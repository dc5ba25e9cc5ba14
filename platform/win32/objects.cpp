/*
 * Implements the per-process handle table and the helpers that resolve handles in the calling
 * thread's current process. Handle values come from a counter under the table lock, and each maps
 * to an object plus the rights granted at insert. Reference checks type and rights. Remove hands
 * the object back, so the caller runs HandleClosed outside the lock. CloseHandle and
 * DuplicateHandle build on these; DuplicateHandle makes the source process current while it reads
 * the source handle.
 */
#include "platform/win32/objects.h"

#include "platform/win32/last_error.h"
#include "platform/win32/process.h"

namespace platform::win32 {

namespace {
// Objects without a mapping of their own map every generic right to the matching standard rights.
const GenericMapping kAnyMapping{STANDARD_RIGHTS_READ, STANDARD_RIGHTS_WRITE, STANDARD_RIGHTS_EXECUTE,
                                 STANDARD_RIGHTS_ALL};
// The same values that GetCurrentProcess and GetCurrentThread return.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}  // namespace

const GenericMapping& Object::Mapping() const { return kAnyMapping; }

HANDLE HandleTable::Insert(ObjectRef object, ACCESS_MASK granted, bool inherit) {
  std::lock_guard guard(lock_);
  ULONG_PTR value = next_;
  // Handles run 4, 8, 12 and so on, and a table never hands a value out twice.
  next_ += 4;
  object->HandleOpened();
  entries_.emplace(value, Entry{std::move(object), granted, inherit});
  return reinterpret_cast<HANDLE>(value);
}

ObjectRef HandleTable::Reference(HANDLE handle, ObjectType type, ACCESS_MASK needed,
                                 ACCESS_MASK* granted) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == entries_.end() || (type != ObjectType::Other && it->second.object->Type() != type)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Every needed bit must be granted: with granted 0x3, needed 0x1 passes and needed 0x4 fails.
  if ((it->second.granted & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (granted) *granted = it->second.granted;
  return it->second.object;
}

ObjectRef HandleTable::Remove(HANDLE handle) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == entries_.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Moved out before the erase, so the object outlives its entry for HandleClosed.
  ObjectRef object = std::move(it->second.object);
  entries_.erase(it);
  return object;
}

std::vector<std::pair<HANDLE, ObjectRef>> HandleTable::RemoveAll() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<HANDLE, ObjectRef>> out;
  // The map is ordered by value, so entries come out in the order they were made.
  for (auto& [value, entry] : entries_)
    out.emplace_back(reinterpret_cast<HANDLE>(value), std::move(entry.object));
  entries_.clear();
  return out;
}

size_t HandleTable::Count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

HANDLE InsertHandle(ObjectRef object, ACCESS_MASK granted, bool inherit) {
  return Process::Current().Handles().Insert(std::move(object), granted, inherit);
}

ObjectRef ReferenceHandle(HANDLE handle, ObjectType type, ACCESS_MASK needed, ACCESS_MASK* granted) {
  // Pseudo-handles name the caller's own process and thread with every right.
  if (handle == kCurrentProcess && (type == ObjectType::Process || type == ObjectType::Other)) {
    if (granted) *granted = PROCESS_ALL_ACCESS;
    return Process::CurrentRef();
  }
  if (handle == kCurrentThread && (type == ObjectType::Thread || type == ObjectType::Other)) {
    if (granted) *granted = THREAD_ALL_ACCESS;
    return CurrentThreadObject();
  }
  return Process::Current().Handles().Reference(handle, type, needed, granted);
}

}  // namespace platform::win32

using namespace platform::win32;

BOOL CloseHandle(HANDLE handle) {
  // Pseudo-handles are in no table; closing them succeeds and does nothing.
  if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return TRUE;
  Process& process = Process::Current();
  ObjectRef object = process.Handles().Remove(handle);
  if (!object) return FALSE;
  // Called after removal and outside the table lock.
  object->HandleClosed(process, handle);
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inherit, DWORD options) {
  // Both processes are resolved in the caller's table, and no rights are needed on them.
  auto from = std::static_pointer_cast<Process>(ReferenceHandle(sourceProcess, ObjectType::Process, 0));
  auto to = std::static_pointer_cast<Process>(ReferenceHandle(targetProcess, ObjectType::Process, 0));
  if (!from || !to) return FALSE;
  ACCESS_MASK granted = 0;
  ObjectRef object;
  {
    // The source handle belongs to the source process, so its table is made current while the
    // handle is looked up.
    ProcessScope scope(from);
    object = ReferenceHandle(source, ObjectType::Other, 0, &granted);
  }
  if (!object) return FALSE;
  if (!(options & DUPLICATE_SAME_ACCESS)) {
    // Generic bits go through the object's mapping first; asking for more than the source handle
    // holds fails.
    ACCESS_MASK wanted = MapGenericMask(desiredAccess, object->Mapping());
    if ((wanted & ~granted) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    granted = wanted;
  }
  if (options & DUPLICATE_CLOSE_SOURCE) {
    ProcessScope scope(from);
    // Closed in the source process's context; the reference held here keeps the object alive.
    CloseHandle(source);
  }
  HANDLE out = to->Handles().Insert(std::move(object), granted, inherit != 0);
  if (target) *target = out;
  return TRUE;
}
