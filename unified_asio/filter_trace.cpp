/*
 * Holds the one provider handle that TraceOn checks before FILTER_TRACE writes; zero means
 * unregistered.
 */
#include "unified_asio/filter_trace.h"

#include "unified_asio/filter_ids.h"

namespace unified_asio {

namespace {
REGHANDLE g_trace = 0;
}

void RegisterTrace() {
  if (g_trace == 0) EtwRegister(&kFilterTraceProvider, nullptr, nullptr, &g_trace);
}

void UnregisterTrace() {
  if (g_trace != 0) EtwUnregister(g_trace);
  // Zero lets RegisterTrace register again.
  g_trace = 0;
}

bool TraceOn() { return g_trace != 0 && EtwProviderEnabled(g_trace, TRACE_LEVEL_VERBOSE, 0); }

}  // namespace unified_asio
