// Miniport classes PcNewMiniport can create on this machine. Windows' port class brings a few built-in
// miniports of its own; this machine brings none, but lets the machine or a test provide a class, e.g. a
// stand-in wave miniport for a driver whose own miniport is not there yet.
#pragma once

#include "platform/portcls/portcls.h"

namespace platform::portcls {

// Creates one miniport of `classId` and hands out its IUnknown with one reference.
using MiniportFactory = NTSTATUS (*)(PUNKNOWN* miniport, REFCLSID classId);

// PcNewMiniport(classId) creates through `factory` from now on; a null factory withdraws the class.
void ProvideMiniportClass(REFCLSID classId, MiniportFactory factory);

namespace detail {
// PcNewMiniport's lookup: false when no class is provided for `classId`.
bool CreateProvidedMiniport(REFCLSID classId, PMINIPORT* miniport, NTSTATUS* status);
}  // namespace detail

}  // namespace platform::portcls
