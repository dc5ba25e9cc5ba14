// How real ASIO host applications drive a driver, as data: one row per host profile. Each row names the
// behaviour it reproduces (rate probes, buffer order, callbacks offered, outputReady use, the handle given
// to init, the answers to the driver's messages).
#pragma once

#include <vector>

#include "platform/asio/asio.h"

namespace sim::hosts {

enum class AsioHostProfile { PortAudio, RtAudio, Juce, NAudio2, Cpal, Jamulus, RsAsio, AsioTest };

enum class SysHandleKind { Null, Window, Module, Garbage };
enum class OutputReadyUse { IfProbeOk, Always };

struct AsioHostTraits {
  const char* name;
  std::vector<double> probeRates;  // canSampleRate before opening; empty: the stream rate only
  bool stopAtFirstAnswer;          // a probe ends at the first answer other than NoClock/NotPresent
  SysHandleKind sysHandle;
  bool initMustBeOne;  // only exactly ASIOTrue counts as success
  bool viaCom;         // CoCreateInstance; otherwise LoadLibrary + DllGetClassObject
  bool latenciesBeforeBuffers;
  bool probeOutputReadyBeforeBuffers;  // otherwise after createBuffers
  OutputReadyUse outputReady;
  bool inputsFirst;              // createBuffers order
  bool disposeBeforeCreate;      // disposeBuffers even with nothing allocated
  bool offersTimeInfo;           // answers 1 to kAsioSupportsTimeInfo
  bool nullTimeInfoCallback;     // gives no bufferSwitchTimeInfo at all
  bool readsPositionInCallback;  // getSamplePosition inside each buffer switch
  bool zeroOutputsBeforeStart;
  ASIOlong engineVersion;                    // answer to kAsioEngineVersion
  std::vector<ASIOlong> selectorsSupported;  // answers 1 to kAsioSelectorSupported for these
  ASIOlong resetAnswer;                      // answer to kAsioResetRequest
  bool stopBeforeDispose;                    // close path stops first even when stopped
};

const AsioHostTraits& TraitsOf(AsioHostProfile profile);

// Whether a host of `traits` hands each filled output half over with outputReady, given whether the driver
// answered ASE_OK to its probe call. A driver that supports it reports its latencies assuming the call.
inline bool CallsOutputReady(const AsioHostTraits& traits, bool probeOk) {
  return traits.outputReady == OutputReadyUse::Always || probeOk;
}

}  // namespace sim::hosts
