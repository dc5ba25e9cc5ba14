// The DRM forwarding record a driver hands to the DRM path so protected content may flow on to the
// device object below it (here: the USB stack and the pipe the data goes out on).
#pragma once

#include "platform/km/io.h"

struct DRMFORWARD {
  ULONG Flags;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID Context;
};
using PDRMFORWARD = DRMFORWARD*;
static_assert(sizeof(DRMFORWARD) == 32);
