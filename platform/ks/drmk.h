// Digital rights management as an audio driver meets it: the rights a content id carries, the stream
// interface the DRM path sets a content id through, and the forwarding record a driver hands on so
// protected content may flow to the device object below it (here: the USB stack and the pipe the data
// goes out on).
#pragma once

#include "platform/km/io.h"
#include "platform/km/unknown.h"

using BOOL = std::int32_t;

struct DRMFORWARD {
  ULONG Flags;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID Context;
};
using PDRMFORWARD = DRMFORWARD*;
using PCDRMFORWARD = const DRMFORWARD*;
static_assert(sizeof(DRMFORWARD) == 32);

struct DRMRIGHTS {
  BOOL CopyProtect;
  ULONG Reserved;
  BOOL DigitalOutputDisable;
};
using PDRMRIGHTS = DRMRIGHTS*;
using PCDRMRIGHTS = const DRMRIGHTS*;
static_assert(sizeof(DRMRIGHTS) == 12);

inline constexpr GUID IID_IDrmAudioStream = {
    0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

struct IDrmAudioStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetContentId)(ULONG contentId, PCDRMRIGHTS drmRights) PURE;
};
using PDRMAUDIOSTREAM = IDrmAudioStream*;
