// COM on the simulated machine: GUID text, per-thread initialisation, the server kit's class factory and
// counts, and libraries COM frees once they say they can go.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/com/com_base.h"
#include "platform/com/com_runtime.h"
#include "platform/com/guid_text.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"

namespace {

// Class id used both for the text tests and for the Probe class.
constexpr GUID kSample = {0xF19E88C7, 0x0921, 0x43FB, {0xAC, 0x0E, 0xED, 0x52, 0x44, 0x4F, 0xD0, 0xA5}};

TEST(GuidText, FormatsAndParsesTheBracedForm) {
  WCHAR text[39];
  // The braced form has 38 characters plus the terminator, so 39 is needed and 38 fails with 0.
  EXPECT_EQ(StringFromGUID2(kSample, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{F19E88C7-0921-43FB-AC0E-ED52444FD0A5}");
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0) << "no room for the terminator";
  struct Case {
    const char16_t* text;
    HRESULT result;
  } cases[] = {{u"{F19E88C7-0921-43FB-AC0E-ED52444FD0A5}", NOERROR},
               {u"{f19e88c7-0921-43fb-ac0e-ed52444fd0a5}", NOERROR},
               {u"F19E88C7-0921-43FB-AC0E-ED52444FD0A5", CO_E_CLASSSTRING},
               {u"{F19E88C7-0921-43FB-AC0E-ED52444FD0A5}x", CO_E_CLASSSTRING},
               {u"{F19E88C7-0921-43FB-AC0E-ED52444FD0A}", CO_E_CLASSSTRING},
               {u"{G19E88C7-0921-43FB-AC0E-ED52444FD0A5}", CO_E_CLASSSTRING},
               {u"", CO_E_CLASSSTRING}};
  for (const auto& c : cases) {
    CLSID parsed;
    EXPECT_EQ(CLSIDFromString(c.text, &parsed), c.result) << platform::win32::Narrow(c.text);
    // Together with the next check: a success must give kSample and a failure the null GUID.
    EXPECT_TRUE(c.result != NOERROR || parsed == kSample);
    EXPECT_TRUE(c.result == NOERROR || parsed == GUID_NULL) << "a failed parse leaves the null GUID";
  }
}

TEST(Apartments, InitialisationCountsPerThreadAndKeepsItsModel) {
  // Runs on a thread of the current process so the counts below belong to that thread only.
  platform::win32::Process::Current().Call([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // The refused change of model is not counted: three calls leave a count of 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(platform::com::ThreadInitCount(), 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(platform::com::ThreadInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "a fresh start may pick another model";
    CoUninitialize();
  });
  EXPECT_EQ(platform::com::ThreadInitCount(), 0) << "other threads are not affected";
}

// A class of the kit with one interface of its own.
struct IProbe : IUnknown {
  virtual int Value() = 0;

 protected:
  ~IProbe() = default;
};
// Distinct from kSample, so asking for this id as the class must fail.
constexpr IID IID_IProbe = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// CUnknown supplies the counting; NonDelegatingQueryInterface answers IID_IProbe itself and passes
// everything else to the base.
class Probe : public IProbe, public CUnknown {
 public:
  explicit Probe(IUnknown* outer) : CUnknown("Probe", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (IsEqualGUID(iid, IID_IProbe)) return GetInterface(static_cast<IProbe*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }
  int Value() override { return 7; }
};

// Creates a Probe for the outer object given; the HRESULT out parameter is left untouched.
CUnknown* NewProbe(IUnknown* outer, HRESULT*) { return new Probe(outer); }
// A one-entry table mapping kSample to NewProbe.
const CFactoryTemplate kProbeTemplates[] = {{u"Probe", &kSample, NewProbe, nullptr}};

TEST(ServerKit, FactoryCreatesCountsAndRefusesBadAggregation) {
  IClassFactory* factory = nullptr;
  // The factory is looked up by class id, so the probe's interface id finds nothing.
  EXPECT_EQ(ComDllGetClassObject(kProbeTemplates, 1, IID_IProbe, IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(ComDllGetClassObject(kProbeTemplates, 1, kSample, IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)),
            S_OK);
  // While a factory is alive the server cannot unload.
  EXPECT_EQ(ComDllCanUnloadNow(), S_FALSE) << "the factory itself is alive";

  IProbe* probe = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(probe->Value(), 7);
  IUnknown* outer = reinterpret_cast<IUnknown*>(probe);
  // Seeded non-null so the test can see the refusal write null.
  void* refused = &outer;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IProbe, &refused), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);
  void* none = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &none), E_NOINTERFACE);

  // Identity: IUnknown from any interface is the same object.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();

  // The lock keeps the server loaded after the factory and the last object are released; unlocking
  // needs a factory again, so one is fetched.
  factory->LockServer(TRUE);
  factory->Release();
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(ComDllCanUnloadNow(), S_FALSE) << "still locked";
  factory = nullptr;
  ComDllGetClassObject(kProbeTemplates, 1, kSample, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(ComDllCanUnloadNow(), S_OK);
}

TEST(Activation, ServersStayUntilTheySayTheyCanGo) {
  // The registry is reset and the test library registers itself, then is unloaded before COM
  // activation starts.
  platform::registry::ResetTree();
  platform::win32::CreateBaseKeys();
  HMODULE module = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_ASIO).c_str());
  ASSERT_NE(module, nullptr);
  reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))();
  FreeLibrary(module);
  constexpr CLSID kFake = {0x6A1C0F3E, 0x5B77, 0x4C1D, {0x9E, 0x2A, 0x8F, 0x00, 0xD1, 0xA5, 0xB0, 0x01}};

  auto process = platform::win32::Process::Create({});
  size_t whileAlive = 0, afterFree = 0, afterRelease = 0;
  process->Call([&] {
    CoInitialize(nullptr);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(kFake, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    // While the object is alive, freeing unused libraries keeps its server loaded.
    CoFreeUnusedLibraries();
    whileAlive = platform::com::LoadedServers().size();
    object->Release();
    // Releasing the object alone does not unload; only the next CoFreeUnusedLibraries does.
    afterRelease = platform::com::LoadedServers().size();
    CoFreeUnusedLibraries();
    afterFree = platform::com::LoadedServers().size();
    EXPECT_EQ(GetModuleHandleW(u"orvane_test_asio.dll"), nullptr);
    IUnknown* again = nullptr;
    // The class is registered only as an in-process server, so asking for a local server fails.
    EXPECT_EQ(
        CoCreateInstance(kFake, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&again)),
        REGDB_E_CLASSNOTREG);
    CoUninitialize();
  });
  EXPECT_EQ(whileAlive, 1u);
  EXPECT_EQ(afterRelease, 1u);
  EXPECT_EQ(afterFree, 0u);
  platform::registry::ResetTree();
}

}  // namespace
