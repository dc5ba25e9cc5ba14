// The private channel's per-handle operations: the I/O-control table and the switching of a handle's
// streaming, called by the IRP hooks (irp_hooks.cpp) for file objects that are registered clients.
#pragma once

#include "drivers/bulk/asio_client_context.h"

namespace drivers::bulk {

// Switches a handle's streaming on or off; on also unplaces its ring positions. Taken under the locks its
// READ and WRITE queues are checked under, so no request is queued on a handle that has stopped.
void SetClientStreaming(AsioClientContext* client, bool on);
// Stops the handle's streaming if it streams and completes its queued READs and WRITEs and its
// transfer-count request; returns the stop's status (STATUS_SUCCESS when it did not stream).
NTSTATUS StopClient(AsioClientContext* client, PFILE_OBJECT file);
// Releases what the handle has reserved and forgets it (a second release changes nothing).
void ReleaseClientReservation(AsioClientContext* client);
// One I/O control on a client handle. Completes the request unless it returns STATUS_PENDING.
NTSTATUS DispatchChannelControl(AsioClientContext* client, PIRP irp);

}  // namespace drivers::bulk
