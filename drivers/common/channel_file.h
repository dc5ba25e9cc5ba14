// What both drivers' IRP hooks ask of a private-channel request before their own protocol takes it.
#pragma once

#include "platform/km/wdm.h"

// The file object names the private channel ("\asio", case ignored).
bool NamesPrivateChannel(PFILE_OBJECT file);
// Completes `irp` with `status` and no data; returns `status`.
NTSTATUS CompleteWithoutData(PIRP irp, NTSTATUS status);
