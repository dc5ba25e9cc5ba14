// The applet's software-trace provider, registered from CPL_INIT to CPL_EXIT.
#include "platform/trace/etw.h"
#include "setup/applet/applet.h"

namespace {

constexpr GUID kAppletTraceProvider = {
    0x08BEAC83, 0x0F47, 0x4192, {0xB3, 0xE8, 0x7B, 0x4A, 0x89, 0x7C, 0xAD, 0xF8}};
// A value of 0 means no registration, and RegisterAppletTrace checks it so that a repeated
// CPL_INIT registers only once.
REGHANDLE gTrace = 0;

}  // namespace

void RegisterAppletTrace() {
  if (gTrace == 0) EtwRegister(&kAppletTraceProvider, nullptr, nullptr, &gTrace);
}

void UnregisterAppletTrace() {
  if (gTrace != 0) EtwUnregister(gTrace);
  // The handle is cleared even when nothing was registered, so a later CPL_INIT registers afresh.
  gTrace = 0;
}

// Passing the text through "%s" keeps any percent signs in it from being read as directives.
void TraceApplet(const char* text) { TraceMessage(gTrace, TRACE_LEVEL_INFORMATION, 1, "%s", text); }
