// Installing one subdevice of an adapter, as both drivers do it.
#pragma once

#include "platform/km/wdm.h"
#include "platform/portcls/portcls.h"

// A miniport's create routine: (out miniport IUnknown, class id, outer IUnknown, pool type).
using PFNCREATEMINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                       POOL_TYPE poolType);

// Creates the port and its miniport (through `createMiniport`, or PcNewMiniport when it is null), binds
// them to the adapter and registers the subdevice under `name`. When asked, hands back IUnknown
// references of the port and the miniport, which the caller releases.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          PFNCREATEMINIPORT createMiniport, PUNKNOWN adapterUnknown, PRESOURCELIST resourceList,
                          PUNKNOWN* outPortUnknown = nullptr, PUNKNOWN* outMiniportUnknown = nullptr);
