// CUSBAudioAdapter::HandleRemoval: the device is going. Every later stream call is refused, the private
// channel's calls in progress finish, and every direction stops, so no engine thread is left when port
// class hears of the removal.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/asio_stream.h"

namespace drivers::iso {

STDMETHODIMP_(void) CUSBAudioAdapter::HandleRemoval() {
  KeSetEvent(&removalEvent, IO_NO_INCREMENT, FALSE);
  useGuard.CloseAndWait();
  // The private channel's stream first: its queued READs and WRITEs complete cancelled.
  StopAsioStream(this);
  // Whoever started them, the directions stop: each stop gives back one start.
  ULONG stops = 0;
  while (StartCount(kDirectionRender) != 0 && NT_SUCCESS(StopStream(kDirectionRender))) ++stops;
  while (StartCount(kDirectionCapture) != 0 && NT_SUCCESS(StopStream(kDirectionCapture))) ++stops;
  DriverTrace(TRACE_LEVEL_INFORMATION, "HandleRemoval: %u start(s) given back", stops);
}

}  // namespace drivers::iso
