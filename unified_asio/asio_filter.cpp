/*
 * Passes the host's calls to a device driver loaded by name, and passes the driver's callbacks
 * back to the host through a callback block of the filter's own. The first filter built in a
 * process takes the shared ProcessState: it builds the driver list, tries each name of
 * kFilterDriverNames and marks itself the holder. Filters built while one holds get no driver and
 * answer ASE_NotPresent. createBuffers publishes the host's block for the filter callbacks to
 * read, the holder's destructor releases the driver, and the last filter destroyed frees the list.
 */
#include "unified_asio/asio_filter.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "unified_asio/driver_list.h"
#include "unified_asio/filter_ids.h"
#include "unified_asio/filter_trace.h"

namespace {

// The library's process-wide state (each process has its own copy of the library).
struct ProcessState {
  std::mutex lock;  // construction and destruction of filters only; nothing on the call or callback path
  int filters = 0;
  // Set by the filter that took the driver and cleared only by that filter's destructor, so at
  // most one filter holds it at a time.
  bool held = false;
  DriverList* list = nullptr;
  IASIO* driver = nullptr;
  // Read on the driver's callback path without the lock, hence atomic; null until createBuffers,
  // and again after the holder is built or destroyed.
  std::atomic<ASIOCallbacks*> host{nullptr};
};
ProcessState g_state;

const char* SelectorName(ASIOlong selector) {
  static constexpr const char* kNames[] = {
      "kAsioSelectorSupported", "kAsioEngineVersion",       "kAsioResetRequest",      "kAsioBufferSizeChange",
      "kAsioResyncRequest",     "kAsioLatenciesChanged",    "kAsioSupportsTimeInfo",  "kAsioSupportsTimeCode",
      "kAsioMMCCommand",        "kAsioSupportsInputMonitor", "kAsioSupportsInputGain", "kAsioSupportsInputMeter",
      "kAsioSupportsOutputGain", "kAsioSupportsOutputMeter", "kAsioOverload",          "kAsioNumMessageSelectors"};
  // Selectors 1 to 16 index the table from its first entry; 0, negative and larger values give
  // "Unknown".
  return selector >= 1 && selector <= 16 ? kNames[selector - 1] : "Unknown";
}

// Acquire pairs with the release store in createBuffers.
ASIOCallbacks* Host() { return g_state.host.load(std::memory_order_acquire); }

// A host block may leave a callback out: the filter's own block has every one, so the driver cannot see
// what is missing and the filter is the one that must not call through a null entry.
void filterBufferSwitch(ASIOlong index, ASIOBool directProcess) {
  ASIOCallbacks* host = Host();
  if (host != nullptr && host->bufferSwitch != nullptr) {
    host->bufferSwitch(index, directProcess);
    return;
  }
  FILTER_TRACE("bufferSwitch %d without host callbacks", index);
}

void filterSampleRateDidChange(ASIOSampleRate rate) {
  ASIOCallbacks* host = Host();
  if (host != nullptr && host->sampleRateDidChange != nullptr) {
    host->sampleRateDidChange(rate);
    return;
  }
  FILTER_TRACE("sampleRateDidChange without host callbacks");
}

ASIOlong filterAsioMessage(ASIOlong selector, ASIOlong value, void* message, double* opt) {
  FILTER_TRACE("asioMessage %s %d", SelectorName(selector), value);
  ASIOCallbacks* host = Host();
  // With no host block or no message handler, the driver gets 0 for every selector.
  if (host == nullptr || host->asioMessage == nullptr) return 0;
  return host->asioMessage(selector, value, message, opt);
}

// A host that took time information without giving its switch gets the plain one, as the drivers do.
ASIOTime* filterBufferSwitchTimeInfo(ASIOTime* params, ASIOlong index, ASIOBool directProcess) {
  ASIOCallbacks* host = Host();
  if (host == nullptr) return params;
  if (host->bufferSwitchTimeInfo != nullptr) return host->bufferSwitchTimeInfo(params, index, directProcess);
  if (host->bufferSwitch != nullptr) host->bufferSwitch(index, directProcess);
  return params;
}

}  // namespace

AsioFilter::AsioFilter(IUnknown* outer)
    : CUnknown("AsioFilter", outer),
      filterCallbacks_{filterBufferSwitch, filterSampleRateDidChange, filterAsioMessage,
                       filterBufferSwitchTimeInfo} {
  std::lock_guard guard(g_state.lock);
  ++g_state.filters;
  // holder_ stays false, so driver() returns null for this filter; the count still rises so the
  // destructor's decrement balances it.
  if (g_state.held) {
    FILTER_TRACE("another filter holds the driver");
    return;
  }
  g_state.held = holder_ = true;
  // Names are tried in order. loadDriverByName releases the loaded driver before the next, puts it
  // back when the next fails, and leaves g_state.driver alone for a name not in the list, so the
  // last name that loads stays.
  for (const char* name : kFilterDriverNames) {
    // Built once, under the lock, and kept until the last filter goes.
    if (g_state.list == nullptr) g_state.list = buildDriverList();
    if (loadDriverByName(g_state.list, name, &g_state.driver)) driverLoaded_ = 1;
  }
  g_state.host = nullptr;
}

AsioFilter::~AsioFilter() {
  FILTER_TRACE("filter destroyed");
  std::lock_guard guard(g_state.lock);
  // Only the holder releases the driver and frees the slot for a later filter; a non-holder
  // changes nothing shared but the count.
  if (holder_) {
    if (g_state.list) releaseCurrentDriver(g_state.list);
    g_state.driver = nullptr;
    g_state.host = nullptr;
    g_state.held = false;
  }
  if (--g_state.filters == 0) {
    destroyDriverList(g_state.list);
    g_state.list = nullptr;
  }
}

CUnknown* AsioFilter::CreateInstance(IUnknown* outer, HRESULT* result) {
  auto* filter = new AsioFilter(outer);
  if (result) *result = S_OK;
  return filter;
}

HRESULT AsioFilter::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The CLSID doubles as the interface ID of IASIO; any other ID goes to CUnknown.
  if (IsEqualGUID(iid, CLSID_AsioFilter)) return GetInterface(static_cast<IASIO*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

IASIO* AsioFilter::driver() const { return holder_ ? g_state.driver : nullptr; }

// Success only while a driver is actually held: a failed reload leaves none even though a load succeeded.
ASIOBool AsioFilter::init(void*) {
  // driverLoaded_ alone is not enough: a load can succeed, a later name fail, and the reload of
  // the earlier driver fail too.
  const bool ok = driverLoaded_ == 1 && driver() != nullptr;
  FILTER_TRACE("init %d", ok);
  return ok ? ASIOTrue : ASIOFalse;
}

void AsioFilter::getDriverName(char* name) {
  FILTER_TRACE("getDriverName");
  if (IASIO* d = driver()) d->getDriverName(name);
}

ASIOlong AsioFilter::getDriverVersion() {
  FILTER_TRACE("getDriverVersion");
  IASIO* d = driver();
  return d ? d->getDriverVersion() : ASE_NotPresent;
}

void AsioFilter::getErrorMessage(char* string) {
  FILTER_TRACE("getErrorMessage");
  if (IASIO* d = driver()) {
    d->getErrorMessage(string);
    return;
  }
  std::strncpy(string, "No device found.", 124);
}

// Each forwarded call traces its name and answers ASE_NotPresent when this filter holds no driver.
#define FORWARD(call, ...)                      \
  do {                                          \
    FILTER_TRACE(#call);                        \
    IASIO* d = driver();                        \
    return d ? d->call(__VA_ARGS__) : ASE_NotPresent; \
  } while (0)

ASIOError AsioFilter::start() { FORWARD(start); }
ASIOError AsioFilter::stop() { FORWARD(stop); }
ASIOError AsioFilter::getChannels(ASIOlong* inputs, ASIOlong* outputs) { FORWARD(getChannels, inputs, outputs); }
ASIOError AsioFilter::getLatencies(ASIOlong* input, ASIOlong* output) { FORWARD(getLatencies, input, output); }
ASIOError AsioFilter::getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferredSize,
                                    ASIOlong* granularity) {
  FORWARD(getBufferSize, minSize, maxSize, preferredSize, granularity);
}
ASIOError AsioFilter::canSampleRate(ASIOSampleRate rate) { FORWARD(canSampleRate, rate); }
ASIOError AsioFilter::getSampleRate(ASIOSampleRate* rate) { FORWARD(getSampleRate, rate); }
ASIOError AsioFilter::setSampleRate(ASIOSampleRate rate) { FORWARD(setSampleRate, rate); }
ASIOError AsioFilter::getClockSources(ASIOClockSource* clocks, ASIOlong* count) {
  FORWARD(getClockSources, clocks, count);
}
ASIOError AsioFilter::setClockSource(ASIOlong reference) { FORWARD(setClockSource, reference); }
ASIOError AsioFilter::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
  FORWARD(getSamplePosition, position, stamp);
}
ASIOError AsioFilter::getChannelInfo(ASIOChannelInfo* info) { FORWARD(getChannelInfo, info); }
ASIOError AsioFilter::disposeBuffers() { FORWARD(disposeBuffers); }
ASIOError AsioFilter::controlPanel() { FORWARD(controlPanel); }
ASIOError AsioFilter::future(ASIOlong selector, void* opt) { FORWARD(future, selector, opt); }
ASIOError AsioFilter::outputReady() { FORWARD(outputReady); }

#undef FORWARD

ASIOError AsioFilter::createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong size,
                                    ASIOCallbacks* callbacks) {
  FILTER_TRACE("createBuffers %d channels of %d", count, size);
  IASIO* d = driver();
  if (d == nullptr) return ASE_NotPresent;
  // Stored before the driver's createBuffers, so a callback made from within it already finds the
  // host block; the driver is handed only filterCallbacks_, which checks each host entry.
  g_state.host.store(callbacks, std::memory_order_release);
  return d->createBuffers(infos, count, size, &filterCallbacks_);
}
