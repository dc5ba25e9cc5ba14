// Why a bulk device's stream went silent for a while, from what the device model counted: its own pacing
// falling behind, render data that came after its time, captured frames the host fetched too late.
#pragma once

#include <string>

#include "sim/devices/streaming/bulk_stream.h"

namespace orvane_sim {

// What fell behind during a stream, as the device model and its endpoints counted it over the stream;
// empty when nothing did.
std::string GapCause(const sim::streaming::PacingStats& pacing, const sim::streaming::EndpointStats& render,
                     const sim::streaming::EndpointStats& capture);

}  // namespace orvane_sim
