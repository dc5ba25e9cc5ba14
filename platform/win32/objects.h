// User-mode handles: every kernel object a process can hold (events, mutexes, semaphores, threads,
// processes, registry keys, and what later layers add) is an Object; each simulated process has its own
// HandleTable mapping HANDLE values to objects with the rights granted at open.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/win_types.h"

namespace platform::win32 {

class Process;

enum class ObjectType { Event, Mutex, Semaphore, Thread, Process, Key, File, Other };

class Object {
 public:
  explicit Object(ObjectType type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectType Type() const { return type_; }
  // The dispatcher object a wait passes to the kernel; null when the object cannot be waited on.
  virtual void* WaitObject() { return nullptr; }
  virtual const GenericMapping& Mapping() const;
  // A handle to this object was made (files count their handles: the last one closed means cleanup).
  virtual void HandleOpened() {}
  // A handle of `owner` to this object was closed (registry watches end with their key handle).
  virtual void HandleClosed(Process& owner, HANDLE handle) {}

  // Named objects: full name in the object namespace and the descriptor checked on every open.
  std::u16string name;
  ObjectSecurity security;

 private:
  ObjectType type_;
};
using ObjectRef = std::shared_ptr<Object>;

class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  HANDLE Insert(ObjectRef object, ACCESS_MASK granted, bool inherit = false);
  // The object behind a handle of the expected type (ObjectType::Other accepts any) whose granted rights
  // include `needed`; null with the last error set otherwise.
  ObjectRef Reference(HANDLE handle, ObjectType type, ACCESS_MASK needed,
                      ACCESS_MASK* granted = nullptr) const;
  // Removes the entry and returns its object (null and ERROR_INVALID_HANDLE when there is none).
  ObjectRef Remove(HANDLE handle);
  // Empties the table, returning the closed entries in handle order.
  std::vector<std::pair<HANDLE, ObjectRef>> RemoveAll();
  size_t Count() const;

 private:
  struct Entry {
    ObjectRef object;
    ACCESS_MASK granted;
    bool inherit;
  };
  mutable std::mutex lock_;
  std::map<ULONG_PTR, Entry> entries_;
  ULONG_PTR next_ = 4;
};

// Handle helpers for other stand-in layers (files, windows, COM): the calling thread's process table.
HANDLE InsertHandle(ObjectRef object, ACCESS_MASK granted, bool inherit = false);
ObjectRef ReferenceHandle(HANDLE handle, ObjectType type, ACCESS_MASK needed, ACCESS_MASK* granted = nullptr);

}  // namespace platform::win32

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inherit, DWORD options);
