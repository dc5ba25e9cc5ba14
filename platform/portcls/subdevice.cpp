// Subdevices: registration as device interfaces, unregistration, and what user mode enumerates.
#include <algorithm>

#include "platform/km/device_interface.h"
#include "platform/portcls/portcls_internal.h"

namespace platform::portcls::detail {

namespace {

// Categories a subdevice is registered under: audio always, then those its filter names.
std::vector<GUID> CategoriesOf(PUNKNOWN port) {
  // KSCATEGORY_AUDIO comes first and each further category is added once: for a filter naming
  // {RENDER, AUDIO, RENDER} the list is {AUDIO, RENDER}. A port that ViewPort can't read, or one
  // without categories, gets audio alone.
  std::vector<GUID> categories{KSCATEGORY_AUDIO};
  PortView view;
  if (ViewPort(port, &view) && view.descriptor && view.descriptor->Categories) {
    for (ULONG i = 0; i < view.descriptor->CategoryCount; ++i) {
      const GUID& c = view.descriptor->Categories[i];
      bool known = false;
      for (const auto& k : categories) known = known || k == c;
      if (!known) categories.push_back(c);
    }
  }
  return categories;
}

void Disable(const std::vector<std::u16string>& links) {
  for (const auto& l : links) {
    // The UNICODE_STRING needs a writable buffer, so each link is copied; its lengths are in
    // bytes, without a terminator.
    std::u16string copy = l;
    UNICODE_STRING s{static_cast<USHORT>(copy.size() * sizeof(WCHAR)),
                     static_cast<USHORT>(copy.size() * sizeof(WCHAR)), copy.data()};
    IoSetDeviceInterfaceState(&s, FALSE);
  }
}

PUNKNOWN Identity(PUNKNOWN object) {
  // Objects are compared by the IUnknown their query answers, so different interface pointers to
  // one object match. The reference is dropped at once, and the pointer is only compared.
  PUNKNOWN id = nullptr;
  if (object && NT_SUCCESS(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id))))
    id->Release();
  return id;
}

void Release(AdapterDevice::Subdevice& s) {
  // Links are disabled before the port is unregistered, and the reference PcRegisterSubdevice took
  // is dropped last.
  Disable(s.links);
  IPortClassPort* inner = nullptr;
  if (NT_SUCCESS(s.port->QueryInterface(IID_IPortClassPort, reinterpret_cast<void**>(&inner)))) {
    inner->Unregister();
    inner->Release();
  }
  s.port->Release();
}

}  // namespace

void DropSubdevices(AdapterDevice* a) {
  std::vector<AdapterDevice::Subdevice> subdevices;
  {
    std::lock_guard<std::mutex> g(a->lock);
    // The list is emptied under the lock and the subdevices are released after it, so port
    // unregistration never runs while a->lock is held.
    subdevices.swap(a->subdevices);
  }
  for (auto& s : subdevices) Release(s);
}

NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN port) {
  NTSTATUS failure;
  // When TakeFailure yields a status, that status is returned before any argument is checked.
  if (TakeFailure(Routine::UnregisterSubdevice, &failure)) return failure;
  AdapterDevice* a = AdapterOf(device);
  if (!a || !port) return STATUS_INVALID_PARAMETER;
  PUNKNOWN id = Identity(port);
  AdapterDevice::Subdevice found;
  {
    std::lock_guard<std::mutex> g(a->lock);
    auto it = std::find_if(a->subdevices.begin(), a->subdevices.end(),
                           [&](const AdapterDevice::Subdevice& s) { return Identity(s.port) == id; });
    // A port that was never registered, or was already unregistered, gives STATUS_NOT_FOUND.
    if (it == a->subdevices.end()) return STATUS_NOT_FOUND;
    found = std::move(*it);
    a->subdevices.erase(it);
  }
  // Released outside the lock, as in DropSubdevices.
  Release(found);
  return STATUS_SUCCESS;
}

}  // namespace platform::portcls::detail

using namespace platform::portcls::detail;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
  NTSTATUS failure;
  if (TakeFailure(platform::portcls::Routine::RegisterSubdevice, &failure)) return failure;
  AdapterDevice* a = AdapterOf(DeviceObject);
  // An empty name is refused as well as a null one.
  if (!a || !Name || !*Name || !Unknown) return STATUS_INVALID_PARAMETER;
  std::u16string name(Name);
  {
    std::lock_guard<std::mutex> g(a->lock);
    // The count limit and duplicate names are checked before any interface is registered.
    if (a->subdevices.size() >= a->maxObjects) return STATUS_INSUFFICIENT_RESOURCES;
    for (const auto& s : a->subdevices)
      if (platform::registry::NamesEqual(s.name, name)) return STATUS_OBJECT_NAME_COLLISION;
  }
  AdapterDevice::Subdevice sub{name, Unknown, {}};
  // The subdevice name serves as the reference string of every interface; ref points into name, so
  // name must stay unchanged while registering.
  UNICODE_STRING ref{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                     static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
  for (const GUID& category : CategoriesOf(Unknown)) {
    UNICODE_STRING link{};
    NTSTATUS s = IoRegisterDeviceInterface(a->pdo, &category, &ref, &link);
    if (NT_SUCCESS(s)) {
      s = IoSetDeviceInterfaceState(&link, TRUE);
      // The link is kept even when enabling it failed, so the cleanup below disables it too.
      sub.links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
      RtlFreeUnicodeString(&link);
    }
    // On a failure the links made so far are disabled, and no reference is taken on the port.
    if (!NT_SUCCESS(s)) {
      Disable(sub.links);
      return s;
    }
  }
  // This reference is held until Release drops it at unregistration.
  Unknown->AddRef();
  std::lock_guard<std::mutex> g(a->lock);
  a->subdevices.push_back(std::move(sub));
  return STATUS_SUCCESS;
}

namespace platform::portcls {

std::vector<AudioInterface> Interfaces() {
  std::vector<AudioInterface> out;
  // Lists every interface registered under KSCATEGORY_AUDIO, whatever adapter registered it.
  for (const auto& i : platform::km::io::DeviceInterfaces(&KSCATEGORY_AUDIO))
    out.push_back({i.symbolicLink, i.referenceString, i.instanceId, i.pdo});
  return out;
}

std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT fdo) {
  std::vector<SubdeviceInfo> out;
  AdapterDevice* a = AdapterOf(fdo);
  if (!a) return out;
  std::lock_guard<std::mutex> g(a->lock);
  // Port pointers are copied without taking a reference of their own.
  for (const auto& s : a->subdevices) out.push_back({s.name, s.port});
  return out;
}

bool ViewPort(PUNKNOWN port, PortView* view) {
  IPortClassPort* inner = nullptr;
  if (!port || !NT_SUCCESS(port->QueryInterface(IID_IPortClassPort, reinterpret_cast<void**>(&inner))))
    return false;
  *view = PortView{inner->MiniportUnknown(), inner->FilterDescriptor(), inner->Initialised() != FALSE};
  inner->Release();
  return true;
}

}  // namespace platform::portcls
