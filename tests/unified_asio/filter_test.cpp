// The unified driver in a host process: which device-specific driver it loads, how every call and callback
// passes through unchanged, a second instance beside a streaming one, and the host thread's COM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/unified_asio/host_fixture.h"

namespace {

using unified_test::UnifiedMachine;

// kNone stands for "no variant stays loaded". It makes the expected version ASE_NotPresent and
// selects the "No device found." branch of the check below.
enum : int { kNone = -1 };
// Short aliases, so that each row of the loading table fits on one line.
constexpr VariantInit kOk = VariantInit::Succeeds;
constexpr VariantInit kFail = VariantInit::Fails;
constexpr VariantInit kOnce = VariantInit::SucceedsOnce;

// One row of the loading table. registered[v] keeps or deletes variant v's registry key. init[v]
// becomes its scripted Init value. initResult is what the filter's init must return. inUse is the
// variant whose object must stay alive. created[v] is how many objects of variant v the variants'
// library must have constructed by the end.
struct LoadCase {
  const char* what;
  bool registered[3];
  VariantInit init[3];
  ASIOBool initResult;
  int inUse;
  int created[3];
};
// Makes gtest print a row by its description instead of dumping the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

class Loading : public UnifiedMachine, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Loading, KeepsTheLastDriverThatLoads) {
  const LoadCase& c = GetParam();
  // The registry is put into its final shape before the host thread creates the filter, so the
  // filter's init reads exactly these keys and Init values.
  for (int v = 0; v < 3; ++v) {
    if (c.registered[v])
      SetInit(v, c.init[v]);
    else
      Unregister(v);
  }
  OnHost([&] {
    IASIO* filter = CreateFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->init(nullptr), c.initResult);
    // A loaded variant answers getDriverVersion with VariantResult(v, 5), the same slot index the
    // forwarding test uses. Without any driver, the filter itself answers ASE_NotPresent.
    const ASIOlong expected = c.inUse == kNone ? ASE_NotPresent : VariantResult(c.inUse, 5);
    EXPECT_EQ(filter->getDriverVersion(), expected);
    char message[124];
    // The buffer is pre-filled with 'x' so a missing or unterminated write shows up as a mismatch
    // rather than passing by chance.
    std::memset(message, 'x', sizeof message);
    filter->getErrorMessage(message);
    if (c.inUse == kNone) {
      EXPECT_STREQ(message, "No device found.");
      ASIOlong in = 0, out = 0;
      EXPECT_EQ(filter->getChannels(&in, &out), ASE_NotPresent);
      EXPECT_EQ(filter->canSampleRate(48000), ASE_NotPresent);
      EXPECT_EQ(filter->start(), ASE_NotPresent);
      char name[32];
      std::memset(name, 'x', sizeof name);
      filter->getDriverName(name);
      // The name buffer was pre-filled with 'x'. Its first byte surviving proves the filter wrote
      // nothing when no driver is loaded.
      EXPECT_EQ(name[0], 'x') << "nothing written without a driver";
    } else {
      EXPECT_EQ(std::string(message), "Variant " + std::to_string(c.inUse) + " error");
    }
    // Control is null when COM never loaded the variants' library, as in the "nothing registered"
    // row. Every expected count is then compared against 0.
    VariantControl* control = Control();
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(control ? control->created[v] : 0, c.created[v]) << "variant " << v;
      // Every object but the one in use is gone again.
      if (control) {
        // Created minus destroyed must be 1 for the variant in use and 0 for every other. For
        // example, row three expects {3,1,1} created, so the old variant was built three times and
        // only one object survives.
        EXPECT_EQ(control->created[v] - control->destroyed[v], v == c.inUse ? 1 : 0) << v;
      }
    }
    filter->Release();
    // Releasing the filter must also destroy the driver object it held, so that variant's counts
    // balance afterwards.
    if (control && c.inUse != kNone) {
      EXPECT_EQ(control->destroyed[c.inUse], control->created[c.inUse]);
    }
  });
}

// The rows trace the load order through the counts. Take "isochronous init fails": bulk and
// isochronous are registered, and isochronous is scripted to fail. The counts {0,2,1} show bulk
// built twice and kept, with the filter still reporting success. With kOnce, bulk's second build
// fails as well, so init returns ASIOFalse.
INSTANTIATE_TEST_SUITE_P(
    Drivers, Loading,
    ::testing::Values(
        LoadCase{"bulk and isochronous loadable: isochronous", {false, true, true}, {kOk, kOk, kOk}, ASIOTrue,
                 kVariantIsoch, {0, 1, 1}},
        LoadCase{"isochronous init fails: bulk again", {false, true, true}, {kOk, kOk, kFail}, ASIOTrue, kVariantBulk,
                 {0, 2, 1}},
        LoadCase{"old loads, the later names fail: old back each time", {true, true, true}, {kOk, kFail, kFail},
                 ASIOTrue, kVariantOld, {3, 1, 1}},
        LoadCase{"nothing loads", {true, true, true}, {kFail, kFail, kFail}, ASIOFalse, kNone, {1, 1, 1}},
        LoadCase{"nothing registered", {false, false, false}, {kOk, kOk, kOk}, ASIOFalse, kNone, {0, 0, 0}},
        LoadCase{"bulk reload fails too: init fails", {false, true, true}, {kOk, kOnce, kFail}, ASIOFalse, kNone,
                 {0, 2, 1}},
        LoadCase{"only the isochronous driver", {false, false, true}, {kOk, kOk, kOk}, ASIOTrue, kVariantIsoch,
                 {0, 0, 1}}));

// What the host's callbacks received, on the host's side.
struct HostSeen {
  // calls records each host callback as CallText, in arrival order. The two result fields are what
  // the host callbacks hand back, so a test can check that the filter returns them unchanged to
  // the driver.
  std::vector<std::string> calls;
  ASIOTime* timeInfoResult = nullptr;
  ASIOlong messageResult = 0;
};
// A global, because the host callbacks are plain function pointers and cannot capture. Each test
// that reads it resets it with g_seen = {} first.
HostSeen g_seen;

void HostBufferSwitch(ASIOlong index, ASIOBool direct) { g_seen.calls.push_back(CallText("bufferSwitch", index, direct)); }
void HostRateChanged(ASIOSampleRate rate) { g_seen.calls.push_back(CallText("sampleRateDidChange", rate)); }
ASIOlong HostMessage(ASIOlong selector, ASIOlong value, void* message, double* opt) {
  g_seen.calls.push_back(CallText("asioMessage", selector, value, message, opt));
  // Returns the scripted value, so a test can compare it with what the driver side receives.
  return g_seen.messageResult;
}
ASIOTime* HostTimeInfo(ASIOTime* params, ASIOlong index, ASIOBool direct) {
  g_seen.calls.push_back(CallText("bufferSwitchTimeInfo", params, index, direct));
  return g_seen.timeInfoResult;
}

using Forwarding = UnifiedMachine;

TEST_F(Forwarding, EverySlotReachesTheDriverUnchanged) {
  OnHost([&] {
    IASIO* filter = CreateFilter();
    ASSERT_EQ(filter->init(reinterpret_cast<void*>(0x1234)), ASIOTrue);
    VariantControl* control = Control();
    ASSERT_NE(control, nullptr);
    const size_t before = control->Calls().size();  // the init the filter made itself

    // After a plain init in this fixture, the isochronous variant is the one loaded, so every
    // expected result and journal entry names it.
    const int v = kVariantIsoch;
    ASIOlong a = 0, b = 0, c = 0, d = 0;
    double rate = 0;
    ASIOClockSource clocks[2];
    ASIOSamples position;
    ASIOTimeStamp stamp;
    ASIOChannelInfo info{};
    char name[32], message[124];
    int opt = 0;
    // text is the journal entry the driver must record, call runs the slot through the filter, and
    // index selects VariantResult(v, index). getDriverName and getErrorMessage return nothing, so
    // their lambdas return the expected value themselves and only the journal entry is really
    // checked for them.
    struct Slot {
      std::string text;
      std::function<ASIOError()> call;
      int index;
    } slots[] = {
        {CallText("getDriverName", name), [&] { filter->getDriverName(name); return VariantResult(v, 4); }, 4},
        {"getDriverVersion", [&] { return filter->getDriverVersion(); }, 5},
        {CallText("getErrorMessage", message), [&] { filter->getErrorMessage(message); return VariantResult(v, 6); }, 6},
        {"start", [&] { return filter->start(); }, 7},
        {"stop", [&] { return filter->stop(); }, 8},
        {CallText("getChannels", &a, &b), [&] { return filter->getChannels(&a, &b); }, 9},
        {CallText("getLatencies", &a, &b), [&] { return filter->getLatencies(&a, &b); }, 10},
        {CallText("getBufferSize", &a, &b, &c, &d), [&] { return filter->getBufferSize(&a, &b, &c, &d); }, 11},
        {CallText("canSampleRate", 88200.5), [&] { return filter->canSampleRate(88200.5); }, 12},
        {CallText("getSampleRate", &rate), [&] { return filter->getSampleRate(&rate); }, 13},
        {CallText("setSampleRate", 2822400.0), [&] { return filter->setSampleRate(2822400.0); }, 14},
        {CallText("getClockSources", clocks, &a), [&] { return filter->getClockSources(clocks, &a); }, 15},
        {CallText("setClockSource", -7), [&] { return filter->setClockSource(-7); }, 16},
        {CallText("getSamplePosition", &position, &stamp), [&] { return filter->getSamplePosition(&position, &stamp); }, 17},
        {CallText("getChannelInfo", &info), [&] { return filter->getChannelInfo(&info); }, 18},
        {"disposeBuffers", [&] { return filter->disposeBuffers(); }, 20},
        {"controlPanel", [&] { return filter->controlPanel(); }, 21},
        {CallText("future", kAsioCanTimeInfo, &opt), [&] { return filter->future(kAsioCanTimeInfo, &opt); }, 22},
        {"outputReady", [&] { return filter->outputReady(); }, 23},
    };
    // Each slot must add exactly one journal entry, with the same argument text. Because pointer
    // arguments print as addresses, a match proves the driver got the host's own pointers.
    for (const Slot& s : slots) {
      const size_t at = control->Calls().size();
      EXPECT_EQ(s.call(), VariantResult(v, s.index)) << s.text;
      auto calls = control->Calls();
      ASSERT_EQ(calls.size(), at + 1) << s.text;
      EXPECT_EQ(calls.back(), (VariantCall{v, s.text}));
    }
    // Out values come back as the driver wrote them.
    EXPECT_EQ(std::string(name), "Variant 2");
    // The rate the variant writes through getSampleRate must arrive in the host's variable
    // untouched.
    EXPECT_EQ(rate, 44102.0);
    // The only extra journal entry is the filter's own init, counted in before.
    EXPECT_EQ(control->Calls().size(), before + std::size(slots));
    filter->Release();
  });
}

TEST_F(Forwarding, CallbacksPassTheFilterBlockAndReachTheHostUnchanged) {
  // Reset before the host thread starts, since earlier tests in the process may have filled the
  // global.
  g_seen = {};
  OnHost([&] {
    IASIO* filter = CreateFilter();
    ASSERT_EQ(filter->init(nullptr), ASIOTrue);
    VariantControl* control = Control();
    ASIOCallbacks host{HostBufferSwitch, HostRateChanged, HostMessage, HostTimeInfo};
    ASIOBufferInfo infos[2] = {};
    EXPECT_EQ(filter->createBuffers(infos, 2, 256, &host), VariantResult(kVariantIsoch, 19));
    ASSERT_NE(control->callbacks, nullptr);
    // The driver receives a different callback block than the host's. The journal entry below is
    // built with that block's pointer.
    ASSERT_NE(control->callbacks, &host) << "the driver gets the filter's block";
    EXPECT_EQ(control->Calls().back(), (VariantCall{kVariantIsoch, CallText("createBuffers", infos, 2, 256, control->callbacks)}));

    ASIOCallbacks* driverSide = control->callbacks;
    ASIOTime time{};
    ASIOTime answer{};
    double opt = 0.5;
    int payload = 0;
    // The host callbacks will return these, and the driver-side calls must hand back the same
    // values: 77 and &answer.
    g_seen.timeInfoResult = &answer;
    g_seen.messageResult = 77;
    driverSide->bufferSwitch(1, ASIOTrue);
    driverSide->sampleRateDidChange(96000.0);
    EXPECT_EQ(driverSide->asioMessage(kAsioResetRequest, 3, &payload, &opt), 77);
    // Selector 999 is not special to the filter: it passes through and returns the host's value.
    EXPECT_EQ(driverSide->asioMessage(999, -1, nullptr, nullptr), 77) << "unknown selectors pass too";
    EXPECT_EQ(driverSide->bufferSwitchTimeInfo(&time, 0, ASIOFalse), &answer);
    EXPECT_EQ(g_seen.calls, (std::vector<std::string>{CallText("bufferSwitch", 1, 1),
                                                      CallText("sampleRateDidChange", 96000.0),
                                                      CallText("asioMessage", kAsioResetRequest, 3, &payload, &opt),
                                                      CallText("asioMessage", 999, -1, nullptr, nullptr),
                                                      CallText("bufferSwitchTimeInfo", &time, 0, 0)}));

    // A host without asioMessage answers 0.
    host.asioMessage = nullptr;
    // host was changed after createBuffers, and the driver side sees the change. The filter
    // therefore reads the host's block at each call rather than keeping a copy. With asioMessage
    // gone, the answer is 0.
    EXPECT_EQ(driverSide->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr), 0);
    filter->Release();
  });
}

TEST_F(Forwarding, WithoutHostCallbacksTheFilterOnlyTraces) {
  OnHost([&] {
    IASIO* filter = CreateFilter();
    ASSERT_EQ(filter->init(nullptr), ASIOTrue);
    // A host that passes no callback block: the driver still gets the filter's, and its calls end there.
    ASIOBufferInfo infos[1] = {};
    // A null callback block: the driver must still get one, and calls through it must not reach
    // any host function.
    filter->createBuffers(infos, 1, 64, nullptr);
    ASIOCallbacks* driverSide = Control()->callbacks;
    ASSERT_NE(driverSide, nullptr);
    g_seen = {};
    ASIOTime time{};
    driverSide->bufferSwitch(0, ASIOFalse);
    driverSide->sampleRateDidChange(44100.0);
    EXPECT_EQ(driverSide->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr), 0);
    // With no host, bufferSwitchTimeInfo hands back the params pointer it was given, and
    // asioMessage answers 0.
    EXPECT_EQ(driverSide->bufferSwitchTimeInfo(&time, 0, ASIOFalse), &time);
    EXPECT_TRUE(g_seen.calls.empty());
    filter->Release();
  });
}

// A host block that leaves callbacks out: the filter never calls through a missing one, and a host that
// took time information without giving its switch gets its plain switch, as from the drivers.
TEST_F(Forwarding, AHostBlockWithCallbacksLeftOutIsNeverCalledThroughThem) {
  OnHost([&] {
    IASIO* filter = CreateFilter();
    ASSERT_EQ(filter->init(nullptr), ASIOTrue);
    // Only asioMessage is present. The other three slots must never be called through.
    ASIOCallbacks host{nullptr, nullptr, HostMessage, nullptr};
    ASIOBufferInfo infos[1] = {};
    filter->createBuffers(infos, 1, 64, &host);
    ASIOCallbacks* driverSide = Control()->callbacks;
    ASSERT_NE(driverSide, nullptr);
    g_seen = {};
    ASIOTime time{};
    driverSide->bufferSwitch(0, ASIOFalse);
    driverSide->sampleRateDidChange(44100.0);
    // The host has neither a time-info switch nor a plain switch, so the call returns the given
    // params and nothing is recorded.
    EXPECT_EQ(driverSide->bufferSwitchTimeInfo(&time, 1, ASIOTrue), &time);
    EXPECT_TRUE(g_seen.calls.empty());
    // Filling in the plain switch afterwards takes effect at once, again because the block is read
    // at call time.
    host.bufferSwitch = HostBufferSwitch;
    EXPECT_EQ(driverSide->bufferSwitchTimeInfo(&time, 1, ASIOTrue), &time);
    // The time-info call falls back to the plain switch, with the same index and direct flag (1,
    // ASIOTrue printed as 1).
    EXPECT_EQ(g_seen.calls, (std::vector<std::string>{CallText("bufferSwitch", 1, 1)}));
    filter->Release();
  });
}

TEST_F(Forwarding, QueryInterfaceByClsidOnly) {
  OnHost([&] {
    IASIO* filter = CreateFilter();
    // Pre-set to a non-null value, to prove the refusal clears it to nullptr.
    void* object = reinterpret_cast<void*>(0x1);
    // The variant's class id is refused. Only CLSID_AsioFilter and IID_IUnknown are answered.
    EXPECT_EQ(filter->QueryInterface(kVariants[kVariantIsoch].clsid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(filter->QueryInterface(CLSID_AsioFilter, nullptr), E_POINTER);
    IASIO* same = nullptr;
    ASSERT_EQ(filter->QueryInterface(CLSID_AsioFilter, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(same, filter);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_NE(unknown, nullptr);
    unknown->Release();
    same->Release();
    // Each successful QueryInterface added a reference. After releasing both, the filter's last
    // Release must report a count of 0.
    EXPECT_EQ(filter->Release(), 0u);
  });
}

using SecondFilter = UnifiedMachine;

TEST_F(SecondFilter, GetsNoDriverAndLeavesTheFirstStreaming) {
  g_seen = {};
  OnHost([&] {
    IASIO* first = CreateFilter();
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    ASIOCallbacks host{HostBufferSwitch, HostRateChanged, HostMessage, HostTimeInfo};
    ASIOBufferInfo infos[1] = {};
    first->createBuffers(infos, 1, 64, &host);
    first->start();
    VariantControl* control = Control();
    // A snapshot of the count, so the check below shows the second filter built no isochronous
    // object.
    const int created = control->created[kVariantIsoch];

    IASIO* second = CreateFilter();
    ASSERT_NE(second, nullptr);
    // While the first filter holds the driver, the second's init fails. Its calls, including
    // createBuffers, then answer ASE_NotPresent.
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    EXPECT_EQ(second->getDriverVersion(), ASE_NotPresent);
    ASIOCallbacks other{HostBufferSwitch, HostRateChanged, nullptr, HostTimeInfo};
    EXPECT_EQ(second->createBuffers(infos, 1, 64, &other), ASE_NotPresent);
    EXPECT_EQ(control->created[kVariantIsoch], created) << "no driver created for the second";
    EXPECT_EQ(control->destroyed[kVariantIsoch], 0);

    // The first's switches still reach its host, through its own callbacks.
    control->callbacks->bufferSwitch(1, ASIOFalse);
    g_seen.messageResult = 5;
    // The first filter's block still carries messages to its own host, returning the host's 5.
    EXPECT_EQ(control->callbacks->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr), 5);
    second->Release();
    control->callbacks->bufferSwitch(0, ASIOFalse);
    // Three host calls in total: two buffer switches and one message. The second filter's release
    // must not disturb the first's callbacks.
    EXPECT_EQ(g_seen.calls.size(), 3u);
    EXPECT_EQ(first->getDriverVersion(), VariantResult(kVariantIsoch, 5));
    EXPECT_EQ(control->destroyed[kVariantIsoch], 0);

    first->Release();
    // Only releasing the holder destroys its driver object.
    EXPECT_EQ(control->destroyed[kVariantIsoch], 1);
    // With the first gone, a new filter loads again.
    IASIO* third = CreateFilter();
    EXPECT_EQ(third->init(nullptr), ASIOTrue);
    third->Release();
  });
}

TEST_F(SecondFilter, TheListStaysUntilTheLastFilterGoes) {
  OnHost([&] {
    IASIO* first = CreateFilter();
    IASIO* second = CreateFilter();
    VariantControl* control = Control();
    // No init was called, yet releasing the first filter destroys one isochronous object. The
    // filter created first therefore holds a driver from creation on.
    first->Release();  // the holder goes first: its driver goes with it
    EXPECT_EQ(control->destroyed[kVariantIsoch], 1);
    // The second filter was created while the first held the driver, so it stays without one even
    // after the first is gone.
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    IASIO* third = CreateFilter();  // nobody holds a driver now: this one loads from the kept list
    EXPECT_EQ(third->init(nullptr), ASIOTrue);
    EXPECT_EQ(third->getDriverVersion(), VariantResult(kVariantIsoch, 5));
    third->Release();
    second->Release();
  });
}

// hostCoInit is passed to OnHost as the CoInitializeEx flags of the host thread.
struct ComCase {
  const char* what;
  DWORD hostCoInit;
};
class HostCom : public UnifiedMachine, public ::testing::WithParamInterface<ComCase> {};

TEST_P(HostCom, ReleasingTheFilterLeavesTheThreadsComAsItWas) {
  OnHost(
      [&] {
        // The thread's COM init count must be the same after the filter is created, initialised
        // and released. Any COM initialisation the filter does on the host thread must therefore
        // be balanced by the time it goes.
        const int before = platform::com::ThreadInitCount();
        IASIO* filter = CreateFilter();
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->init(nullptr), ASIOTrue);
        filter->Release();
        EXPECT_EQ(platform::com::ThreadInitCount(), before);
      },
      GetParam().hostCoInit);
}

// The test name suffix is taken from what, so both strings must be valid gtest name characters.
INSTANTIATE_TEST_SUITE_P(Apartments, HostCom,
                         ::testing::Values(ComCase{"apartment", COINIT_APARTMENTTHREADED},
                                           ComCase{"multithreaded", COINIT_MULTITHREADED}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
