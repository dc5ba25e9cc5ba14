// The names the main job prints instead of bare numbers: NT statuses, and a kernel-streaming pin's data
// flow and communication.
#pragma once

#include <string>

#include "platform/km/nt_types.h"

namespace orvane_sim {

// "0xC00000BB STATUS_NOT_SUPPORTED"; the bare number for a status the table does not know.
std::string StatusText(NTSTATUS status);
// `text` with every 0x-prefixed eight-digit number that is a known status followed by its name, for the
// driver's trace lines ("installed 0x00000000" becomes "installed 0x00000000 STATUS_SUCCESS").
std::string NameStatuses(const std::string& text);

// `text` with "flow N" and "communication N" given their names, for the driver's filter trace lines
// ("flow 1, communication 4" becomes "flow in, communication bridge").
std::string NamePinNumbers(const std::string& text);

const char* DataFlowName(ULONG flow);            // "in", "out"
const char* CommunicationName(ULONG communication);  // "sink", "bridge", ...

}  // namespace orvane_sim
