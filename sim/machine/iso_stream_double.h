// The machine's stand-in for the isochronous driver's wave miniport, which port class makes whenever that
// driver installs its wave subdevice without a miniport of its own. It binds to the adapter as the
// driver's miniport does (SetWaveMiniport, the filter built through the adapter, its subdevice
// unregistered at a rate change) and serves the engine's miniport slots the way a running WaveRT stream
// and the audio engine would: render frames are tagged just before they are queued, captured bytes are
// collected as the engine delivers them. It makes no kernel-streaming streams of its own: tests and the
// runner start its streams here.
//
// Kept apart from the bulk driver's recording miniport: the two drivers' interfaces share names.
#pragma once

#include <string>
#include <vector>

#include "platform/km/nt_types.h"
#include "sim/devices/streaming/tag_checker.h"

namespace sim::machine::iso_double {

// PcNewMiniport(CLSID_PortWaveRT) makes doubles from now on, until Withdraw.
void Provide();
void Withdraw();

// What happened, in order: "create 1", "init 1: 0x00000000", "unregister 1: 0x00000000", "destroy 1".
std::vector<std::string> Log();
void ClearLog();
size_t Alive();
// The next Init or UnregisterSubdevice of any double fails with `status`.
void FailNextInit(NTSTATUS status);
void FailNextUnregister(NTSTATUS status);

// The newest live double's streams. A stream runs (its engine slots answer) between Run and Stop.
struct StreamFormat {
  ULONG channels = 2;
  ULONG bytesPerSample = 2;
  ULONG bufferFrames = 4800;
};
// False when no double is alive.
bool Run(UCHAR direction, const StreamFormat& format);
bool Stop(UCHAR direction);
// Bytes the engine delivered or took, by direction; the collected capture bytes; the capture checked as
// tagged frames in the capture stream's format.
ULONGLONG AdvancedBytes(UCHAR direction);
std::vector<UCHAR> Captured();
sim::streaming::TagCheckReport CheckCaptured(sim::streaming::TagCheckOptions options = {});

// What the newest double's adapter filter holds; false when none is alive and bound.
struct FilterView {
  ULONG pins = 0;
  ULONG nodes = 0;
};
bool NewestFilter(FilterView* view);

// The engine's slots of the newest double, called as the adapter's engine calls them (tests of the double).
struct EngineCalls {
  static bool AcquireRunning(UCHAR direction);
  static void ReleaseRunning(UCHAR direction);
  static void QueueBytes(UCHAR direction, ULONG bytes);
  static void AdvancePosition(UCHAR direction, ULONG bytes);
  static void FillSilence(UCHAR direction, void* address, ULONG bytes);
  static void SyncRunning(UCHAR direction);
};

}  // namespace sim::machine::iso_double
