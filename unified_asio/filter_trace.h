// The library's software trace: registered by the entry point, written only while a session listens.
#pragma once

#include "platform/trace/etw.h"

namespace unified_asio {

void RegisterTrace();
void UnregisterTrace();
bool TraceOn();

}  // namespace unified_asio

#define FILTER_TRACE(...)                                                                           \
  do {                                                                                              \
    if (::unified_asio::TraceOn()) TraceMessage(0, TRACE_LEVEL_VERBOSE, __LINE__, __VA_ARGS__);     \
  } while (0)
