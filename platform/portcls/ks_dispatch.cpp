// Requests for the subdevices' kernel-streaming objects: opening a filter by its reference string, creating
// a pin on an open filter, and the close, cleanup and property requests on their file objects.
#include <cstring>
#include <set>

#include "platform/km/registry_tree.h"
#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

namespace {

// Addresses of the filters and pins currently open; KsObjectOf casts FsContext2 only when it is in
// this set, so a file object holding anything else, or a closed object, yields null.
struct LiveObjects {
  std::mutex lock;
  std::set<const void*> objects;
};
LiveObjects& Live() {
  static auto* l = new LiveObjects();
  return *l;
}

// Unlike CompleteWith, this also sets Information, 0 unless given.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Length counts bytes, so it is halved into characters; no file or no buffer gives an empty view.
std::u16string_view NameOf(PFILE_OBJECT file) {
  if (!file || !file->FileName.Buffer) return {};
  return {file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR)};
}

// The subdevice whose reference string the file name ("\<name>") carries; its port is referenced.
PUNKNOWN FindSubdevice(AdapterDevice* adapter, std::u16string_view fileName) {
  // The name must begin with a backslash; "\Wave" matches a subdevice registered as "Wave",
  // compared with NamesEqual. The port is referenced under the adapter lock so it stays valid
  // after the lock is dropped.
  if (fileName.empty() || fileName[0] != u'\\') return nullptr;
  fileName.remove_prefix(1);
  std::lock_guard<std::mutex> g(adapter->lock);
  for (const auto& s : adapter->subdevices) {
    if (platform::registry::NamesEqual(s.name, fileName)) {
      s.port->AddRef();
      return s.port;
    }
  }
  return nullptr;
}

// The lookup reference is dropped once the internal interface is obtained; the filter keeps that
// interface's reference, and an uninitialised port or one without a miniport fails with
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS OpenFilter(AdapterDevice* adapter, PIRP irp, PFILE_OBJECT file) {
  PUNKNOWN port = FindSubdevice(adapter, NameOf(file));
  if (!port) {
    RecordUnhandled(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  IPortClassPort* inner = nullptr;
  NTSTATUS s = port->QueryInterface(IID_IPortClassPort, reinterpret_cast<void**>(&inner));
  port->Release();
  if (!NT_SUCCESS(s)) return Complete(irp, s);
  if (!inner->Initialised() || !inner->Miniport()) {
    inner->Release();
    return Complete(irp, STATUS_INVALID_DEVICE_STATE);
  }
  auto* filter = new KsFilter();
  filter->port = inner;
  filter->miniport = inner->Miniport();
  filter->descriptor = inner->FilterDescriptor();
  inner->FilterOpened();
  RegisterKsObject(filter);
  file->FsContext2 = filter;
  return Complete(irp, STATUS_SUCCESS);
}

// "<KSSTRING_Pin>\" at the start of a create relative to a filter names a pin; the rest is its parameters.
bool PinParameters(PFILE_OBJECT file, const UCHAR** parameters, ULONG* length) {
  // chars is the length of KSSTRING_Pin without its terminator; prefix is the bytes of those
  // characters plus the trailing backslash, so n characters give 2(n+1) bytes.
  constexpr size_t chars = sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1;
  constexpr size_t prefix = (chars + 1) * sizeof(WCHAR);
  if (!file->FileName.Buffer || file->FileName.Length < prefix) return false;
  std::u16string_view name(file->FileName.Buffer, chars + 1);
  // The object type compares without regard to case, as an object name does.
  if (!platform::registry::NamesEqual(name.substr(0, chars), KSSTRING_Pin) || name[chars] != u'\\')
    return false;
  *parameters = reinterpret_cast<const UCHAR*>(file->FileName.Buffer) + prefix;
  *length = file->FileName.Length - static_cast<ULONG>(prefix);
  return true;
}

// The input is method-neither, read from Type3InputBuffer; the copy rounds up to whole 8-byte
// words, so 20 bytes take 3 words. Node requests must be at least KSNODEPROPERTY long, and the
// port's dispatch lock, reached through the pin's filter for pins, serialises handlers.
NTSTATUS DispatchProperty(KsObject* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const auto* input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  if (!input || inputLength < sizeof(KSPROPERTY)) return Complete(irp, STATUS_INVALID_PARAMETER);
  // The record is read from an aligned copy: callers may pass it at any address.
  std::vector<ULONGLONG> copy((inputLength + 7) / 8);
  std::memcpy(copy.data(), input, inputLength);
  KsPropertyCall call{irp, reinterpret_cast<const UCHAR*>(copy.data()), inputLength, irp->UserBuffer,
                      stack->Parameters.DeviceIoControl.OutputBufferLength, 0, false};
  // With no output buffer the stated output length is treated as 0.
  if (!call.value) call.valueLength = 0;
  call.topology = (call.Property().Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
  call.verb = call.Property().Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
  if (call.topology && inputLength < sizeof(KSNODEPROPERTY)) return Complete(irp, STATUS_INVALID_PARAMETER);
  NTSTATUS s;
  if (object->isPin) {
    auto* pin = static_cast<KsPin*>(object);
    std::lock_guard<std::recursive_mutex> g(pin->filter->port->DispatchLock());
    s = HandlePinProperty(pin, call);
  } else {
    auto* filter = static_cast<KsFilter*>(object);
    std::lock_guard<std::recursive_mutex> g(filter->port->DispatchLock());
    s = HandleFilterProperty(filter, call);
  }
  // Bytes written count on success; a size query reports the size it needs.
  ULONG_PTR information = NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW ? call.information : 0;
  return Complete(irp, s, information);
}

}  // namespace

KsObject* KsObjectOf(PFILE_OBJECT file) {
  if (!file || !file->FsContext2) return nullptr;
  std::lock_guard<std::mutex> g(Live().lock);
  return Live().objects.count(file->FsContext2) ? static_cast<KsObject*>(file->FsContext2) : nullptr;
}

void RegisterKsObject(KsObject* object) {
  std::lock_guard<std::mutex> g(Live().lock);
  Live().objects.insert(object);
}

void ForgetKsObject(KsObject* object) {
  std::lock_guard<std::mutex> g(Live().lock);
  Live().objects.erase(object);
}

// A create with no related file opens a filter by name; otherwise the related file must be an open
// filter, not a pin, and the name must start with the pin prefix, and CreatePin's status completes
// the IRP.
NTSTATUS DispatchKsCreate(AdapterDevice* adapter, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file) {
    RecordUnhandled(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  if (!file->RelatedFileObject) return OpenFilter(adapter, irp, file);
  KsObject* parent = KsObjectOf(file->RelatedFileObject);
  const UCHAR* parameters;
  ULONG length;
  if (!parent || parent->isPin || !PinParameters(file, &parameters, &length)) {
    RecordUnhandled(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return Complete(irp, CreatePin(adapter, static_cast<KsFilter*>(parent), file, parameters, length));
}

// On close the object is removed from the live set and FsContext2 cleared before it is freed, so
// later lookups on this file object find nothing.
NTSTATUS DispatchKsFile(KsObject* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
      ForgetKsObject(object);
      stack->FileObject->FsContext2 = nullptr;
      if (object->isPin)
        ClosePin(static_cast<KsPin*>(object));
      else
        ReleaseFilter(static_cast<KsFilter*>(object));
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_PROPERTY:
          return DispatchProperty(object, irp);
        case IOCTL_KS_METHOD:
        case IOCTL_KS_ENABLE_EVENT:
        case IOCTL_KS_DISABLE_EVENT:
          // No filter or pin of this machine has methods or KS events.
          return Complete(irp, STATUS_PROPSET_NOT_FOUND);
        default:
          break;
      }
      break;
    default:
      break;
  }
  RecordUnhandled(irp);
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace platform::portcls::detail
