// A small object manager: reference-counted kernel objects and one kernel handle table. Thread objects live
// here, and the I/O manager's device and file objects and registry keys use the same table, so ZwClose,
// ObReferenceObjectByHandle and ObDereferenceObject work on all of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/km/dispatcher.h"
#include "platform/km/nt_types.h"

using PHANDLE = HANDLE*;

struct OBJECT_TYPE {
  const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

// As on Windows these are pointers to the type pointers: ObReferenceObjectByHandle(h, a, *PsThreadType, ...).
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* ExMutantObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* CmKeyObjectType;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;
inline constexpr ULONG OBJ_OPENLINK = 0x00000100;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r, PVOID s) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = r;
  p->Attributes = a;
  p->ObjectName = n;
  p->SecurityDescriptor = s;
  p->SecurityQualityOfService = nullptr;
}

// Access rights.
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Objects referenced by handle: counted objects gain a reference the caller drops with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
LONG_PTR ObfReferenceObject(PVOID Object);    // new count
LONG_PTR ObfDereferenceObject(PVOID Object);  // new count; the object goes at 0
inline LONG_PTR ObReferenceObject(PVOID Object) { return ObfReferenceObject(Object); }
inline LONG_PTR ObDereferenceObject(PVOID Object) { return ObfDereferenceObject(Object); }
NTSTATUS ZwClose(HANDLE Handle);
NTSTATUS NtClose(HANDLE Handle);
// Waits for the dispatcher object behind a kernel handle (a thread, an event, ...), holding a reference to
// it for the wait. STATUS_INVALID_HANDLE when the handle is not open.
NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

namespace platform::km::objects {
using Destroy = std::function<void(void* object)>;
// Makes `object` a counted kernel object of `type` with one reference (its creator's). `destroy` runs when
// the last reference goes (outside any lock of the object manager).
void Create(void* object, POBJECT_TYPE type, Destroy destroy);
bool IsCounted(const void* object);
LONG_PTR ReferenceCount(const void* object);  // 0 for unknown objects
POBJECT_TYPE TypeOf(const void* object);      // null for unknown objects
std::size_t CountOfType(POBJECT_TYPE type);   // live counted objects of a type
// Failure injection: after `skip` more successful ones, the next `count` ObReferenceObjectByHandle calls on
// handles of `type` fail with `status`. FailReferencesByHandle(type, STATUS_SUCCESS, 0, 0) disarms it.
void FailReferencesByHandle(POBJECT_TYPE type, NTSTATUS status, ULONG skip = 0, ULONG count = 1);
}  // namespace platform::km::objects

namespace platform::km::handles {
using Close = std::function<void(void* object)>;
// Opens a kernel handle to `object`. A counted object gains a reference held by the handle. `close`, when
// given, runs when the handle is closed (before that reference drops): for uncounted objects such as
// registry keys, it is where the object is released.
HANDLE Insert(void* object, POBJECT_TYPE type, Close close = {});
// The object behind an open handle, or null (wrong type or not open). No reference is taken. A null
// `type` matches any type.
void* Lookup(HANDLE handle, POBJECT_TYPE type);
POBJECT_TYPE TypeOf(HANDLE handle);
NTSTATUS CloseHandle(HANDLE handle);  // ZwClose without the verifier stop for a bad handle

struct OpenHandle {
  HANDLE handle;
  POBJECT_TYPE type;
  void* object;
  const void* owner;  // load address of the module whose call opened it
};
std::vector<OpenHandle> Outstanding();
// The handles opened by calls from the module that holds `addressInModule`.
std::vector<OpenHandle> OpenedBy(const void* addressInModule);
}  // namespace platform::km::handles
