// Why a bulk device's stream went silent for a while, from what the device model counted: its own pacing
// falling behind, render data that came after its time, captured frames the host fetched too late; and,
// for an ASIO host, its own buffer switches that came late.
#pragma once

#include <cstdint>
#include <string>

#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/streaming/iso_stream.h"

namespace orvane_sim {

// What fell behind during a stream, as the device model and its endpoints counted it over the stream;
// empty when nothing did.
std::string GapCause(const sim::streaming::PacingStats& pacing, const sim::streaming::EndpointStats& render,
                     const sim::streaming::EndpointStats& capture);

// The device model's counts at one moment; two of them bound a session.
struct DeviceTally {
  sim::streaming::PacingStats pacing;
  sim::streaming::EndpointStats render;
  sim::streaming::EndpointStats capture;
  double captureClockApart = 0;  // ppm capture's own clock runs from render's; 0 on one clock
};

// An isochronous device's counts: render FIFOs that ran dry, captured frames the host missed, what its
// loopback held idle or passed by between two clocks, and transfers the bus completed late. Its transfer
// counts are left out: a host's switch waits on none of them.
DeviceTally IsoDeviceTally(const sim::streaming::IsoStreamDevice& device);

// Why an ASIO host heard silence between `from` and `to`: its `late` buffer switches, the latest of them
// `latestMs` past its period, and what the device model counted meanwhile; empty when nothing fell behind.
std::string HostGapCause(std::uint64_t late, double latestMs, const DeviceTally& from, const DeviceTally& to);

}  // namespace orvane_sim
