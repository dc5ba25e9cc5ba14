// A wave miniport of the machine's own, provided to port class for the WaveRT port's class while the bulk
// driver installs its wave subdevice without a miniport of its own. It binds to the adapter the way the
// driver's miniport does (it builds and frees the filter descriptor through the adapter and unregisters
// its subdevice when the adapter changes the rate) and records every step, so tests and the main job
// can see what the adapter asked of it. It streams nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/km/nt_types.h"
#include "platform/ks/pcfilter.h"

namespace sim::machine::wave_probe {

// PcNewMiniport(CLSID_PortWaveRT) makes probes from now on, until Withdraw.
void Provide();
void Withdraw();

// What happened, in order: "create 1", "init 1: 0x00000000", "unregister 1: 0x00000000", "destroy 1".
std::vector<std::string> Log();
// Empties the log and numbers the probes alive now 1, 2, ... (oldest first); new ones follow.
void ClearLog();

// The next Init or UnregisterSubdevice of any probe fails with `status` (without touching the adapter or
// the port), so a test can make a re-registration fail.
void FailNextInit(NTSTATUS status);
void FailNextUnregister(NTSTATUS status);

// Probes alive now.
size_t Alive();

// What the newest live probe's filter descriptor holds; false when no probe is alive and initialised.
struct FilterView {
  ULONG pins = 0;
  ULONG nodes = 0;
  ULONG connections = 0;
  std::vector<ULONG> pinCommunication;  // KSPIN_COMMUNICATION per pin
  std::vector<ULONG> pinDataFlow;       // KSPIN_DATAFLOW per pin
};
bool NewestFilter(FilterView* view);

}  // namespace sim::machine::wave_probe
