// The scripted test driver variants (see variant_driver.h). Each class registers itself with the shared
// registration code under its own name.
#include "tests/asio/common/variant_driver.h"

#include <cstring>

#include "asio/common/registration.h"
#include "platform/com/com_base.h"
#include "platform/win32/windows.h"

namespace {

// One journal is shared by every variant object in this module. It is guarded by its own mutex and
// exported through OrvaneVariantControl.
VariantControl g_control;

// Slots in the interface's order, for the results.
enum Slot {
  // kInit is 3 because IUnknown's three methods take slots 0 to 2. Each result is VariantResult(v,
  // slot), so variant 1's start (slot 7) returns 1000 * 2 + 7 = 2007.
  kInit = 3, kGetDriverName, kGetDriverVersion, kGetErrorMessage, kStart, kStop, kGetChannels, kGetLatencies,
  kGetBufferSize, kCanSampleRate, kGetSampleRate, kSetSampleRate, kGetClockSources, kSetClockSource,
  kGetSamplePosition, kGetChannelInfo, kCreateBuffers, kDisposeBuffers, kControlPanel, kFuture, kOutputReady
};

// Each variant's registry key lives under HKEY_LOCAL_MACHINE and is named after its description
// string.
std::u16string DriverKey(int v) { return u"SOFTWARE\\ORVANE\\" + std::u16string(kVariants[v].description); }

DWORD ReadDword(int v, const char16_t* name) {
  DWORD value = 0, bytes = sizeof value;
  // A missing key or value, or a value of another type, makes this read 0. An absent "Init"
  // therefore behaves as VariantInit::Succeeds.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, DriverKey(v).c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS)
    return 0;
  return value;
}

void WriteDword(int v, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  // Only an existing key is opened. When it is absent, nothing is written and no error is
  // reported.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DriverKey(v).c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

class VariantDriver : public IASIO, public CUnknown {
 public:
  // The created and destroyed counters are updated under the journal's lock, so a test can compare
  // the two per variant to spot leaked objects.
  VariantDriver(int v, IUnknown* outer) : CUnknown("VariantDriver", outer), v_(v) {
    std::lock_guard guard(g_control.lock);
    ++g_control.created[v_];
  }
  ~VariantDriver() override {
    std::lock_guard guard(g_control.lock);
    ++g_control.destroyed[v_];
  }

  DECLARE_IUNKNOWN

  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only the variant's own CLSID, used as an interface id, yields IASIO. Every other request is
    // handled by CUnknown.
    if (IsEqualGUID(iid, kVariants[v_].clsid)) return GetInterface(static_cast<IASIO*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }

  ASIOBool init(void* handle) override {
    record(CallText("init", handle));
    switch (static_cast<VariantInit>(ReadDword(v_, u"Init"))) {
      case VariantInit::Fails:
        return ASIOFalse;
      // The "Inits" count is read and then incremented. For example, the first call reads 0,
      // stores 1 and succeeds, while later calls read 1 or more and fail.
      case VariantInit::SucceedsOnce: {
        DWORD inits = ReadDword(v_, u"Inits");
        WriteDword(v_, u"Inits", inits + 1);
        return inits == 0 ? ASIOTrue : ASIOFalse;
      }
      // Any "Init" value other than 1 or 2 succeeds.
      default:
        return ASIOTrue;
    }
  }
  void getDriverName(char* name) override {
    record(CallText("getDriverName", name));
    // The size bounds of 32 and 124 bytes cap what snprintf writes, and the text is always
    // terminated within that limit.
    std::snprintf(name, 32, "Variant %d", v_);
  }
  ASIOlong getDriverVersion() override {
    // Even the version number is VariantResult, so variant 0 reports 1005.
    return answer("getDriverVersion", kGetDriverVersion);
  }
  void getErrorMessage(char* text) override {
    record(CallText("getErrorMessage", text));
    std::snprintf(text, 124, "Variant %d error", v_);
  }
  ASIOError start() override { return answer("start", kStart); }
  ASIOError stop() override { return answer("stop", kStop); }
  ASIOError getChannels(ASIOlong* inputs, ASIOlong* outputs) override {
    record(CallText("getChannels", inputs, outputs));
    *inputs = 10 + v_;
    *outputs = 20 + v_;
    return VariantResult(v_, kGetChannels);
  }
  ASIOError getLatencies(ASIOlong* input, ASIOlong* output) override {
    record(CallText("getLatencies", input, output));
    *input = 30 + v_;
    *output = 40 + v_;
    return VariantResult(v_, kGetLatencies);
  }
  ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred,
                          ASIOlong* granularity) override {
    record(CallText("getBufferSize", minSize, maxSize, preferred, granularity));
    *minSize = 64;
    *maxSize = 2048;
    *preferred = 256 + v_;
    *granularity = -1;
    return VariantResult(v_, kGetBufferSize);
  }
  ASIOError canSampleRate(ASIOSampleRate rate) override {
    return answer(CallText("canSampleRate", rate), kCanSampleRate);
  }
  ASIOError getSampleRate(ASIOSampleRate* rate) override {
    record(CallText("getSampleRate", rate));
    *rate = 44100.0 + v_;
    return VariantResult(v_, kGetSampleRate);
  }
  ASIOError setSampleRate(ASIOSampleRate rate) override {
    return answer(CallText("setSampleRate", rate), kSetSampleRate);
  }
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* count) override {
    // This call only records the pointers. It writes nothing through clocks or count.
    return answer(CallText("getClockSources", clocks, count), kGetClockSources);
  }
  ASIOError setClockSource(ASIOlong reference) override {
    return answer(CallText("setClockSource", reference), kSetClockSource);
  }
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) override {
    return answer(CallText("getSamplePosition", position, stamp), kGetSamplePosition);
  }
  ASIOError getChannelInfo(ASIOChannelInfo* info) override {
    return answer(CallText("getChannelInfo", info), kGetChannelInfo);
  }
  ASIOError createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong size,
                          ASIOCallbacks* callbacks) override {
    record(CallText("createBuffers", infos, count, size, callbacks));
    std::lock_guard guard(g_control.lock);
    // The callbacks pointer is kept under the lock so a test can fire a driver's callbacks on
    // demand. Each createBuffers call replaces the previous pointer.
    g_control.callbacks = callbacks;
    return VariantResult(v_, kCreateBuffers);
  }
  ASIOError disposeBuffers() override { return answer("disposeBuffers", kDisposeBuffers); }
  ASIOError controlPanel() override { return answer("controlPanel", kControlPanel); }
  ASIOError future(ASIOlong selector, void* opt) override {
    return answer(CallText("future", selector, opt), kFuture);
  }
  ASIOError outputReady() override { return answer("outputReady", kOutputReady); }

 private:
  void record(std::string text) { g_control.Record(v_, std::move(text)); }
  // The call is recorded first and the variant's distinctive result returned afterwards, so the
  // journal order follows the call order.
  ASIOError answer(std::string text, int slot) {
    record(std::move(text));
    return VariantResult(v_, slot);
  }
  int v_;
};

// There is one instantiation per variant index. The HRESULT out-parameter is left untouched.
template <int V>
CUnknown* CreateVariant(IUnknown* outer, HRESULT*) {
  return new VariantDriver(V, outer);
}

// The table order matches kVariants, so CreateVariant<i> builds the variant whose CLSID is
// kVariants[i].clsid.
const CFactoryTemplate kTemplates[] = {
    {u"ORVANE ASIO Device (old)", &kVariants[0].clsid, CreateVariant<0>, nullptr},
    {u"ORVANE ASIO Device (Bulk)", &kVariants[1].clsid, CreateVariant<1>, nullptr},
    {u"ORVANE ASIO Device (Isoch)", &kVariants[2].clsid, CreateVariant<2>, nullptr},
};

}  // namespace

// A loader of this module looks up this export to reach the module's journal.
extern "C" VariantControl* OrvaneVariantControl() { return &g_control; }

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  // The count of 3 matches the three entries of kTemplates.
  return ComDllGetClassObject(kTemplates, 3, clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return ComDllCanUnloadNow(); }
// Registers all three variants.
extern "C" HRESULT DllRegisterServer() {
  // Registration stops at the first variant that fails and returns -1 as a failing HRESULT.
  // Variants registered before that point stay registered.
  for (const auto& v : kVariants)
    if (registerDriver(v.clsid, kVariantModuleName, v.description, v.description, u"Apartment") != kRegOk)
      return static_cast<HRESULT>(-1);
  return S_OK;
}
extern "C" HRESULT DllUnregisterServer() {
  // Unregistering ignores each result, so it always returns S_OK.
  for (const auto& v : kVariants) unregisterDriver(v.clsid, kVariantModuleName, v.description);
  return S_OK;
}
