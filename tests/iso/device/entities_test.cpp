// The isochronous driver's entity graph: placeholders for unmodelled units, clocks reached only through
// clock entities, every clock request on the wire, and RANGE answers read only as far as they go.
#include <string>

#include "tests/iso/device/iso_fixture.h"

namespace iso_test {
namespace {

using Entities = IsoDeviceTest;

std::vector<std::string> Names(CUSBAudioCL& audio) {
  std::vector<std::string> names;
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next) {
    char name[32];
    e->GetName(name, sizeof(name));
    names.emplace_back(name);
  }
  return names;
}

Bytes RangeAnswer(USHORT count, std::initializer_list<UacSubrange> subranges) {
  Bytes answer = {static_cast<UCHAR>(count), static_cast<UCHAR>(count >> 8)};
  for (const UacSubrange& s : subranges)
    for (ULONG v : {s.dMIN, s.dMAX, s.dRES}) {
      const Bytes le = Le32(v);
      answer.insert(answer.end(), le.begin(), le.end());
    }
  return answer;
}

RequestMatch ClockRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR id) {
  RequestMatch match = RequestMatch::Request(bmRequestType, bRequest);
  match.wIndex = static_cast<USHORT>(id << 8);
  return match;
}

TEST_F(Entities, UnmodelledClassTwoUnitsBecomePlaceholdersThatLink) {
  ModelOptions o;
  o.capture = false;
  UacFunctionBuilder f = ModelFunction(o);
  f.RawControl({7, 0x24, 0x04, 0x20, 1, kRenderIt, 0});  // mixer unit
  f.RawControl({6, 0x24, 0x0D, 0x21, kRenderIt, 0});     // sample-rate converter
  Plug(MakeModel(f, UsbSpeed::High));
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_EQ(Names(Audio()),
            (std::vector<std::string>{"ClockSource(16)", "IT(1)", "OT(3)", "Dummy(32)", "Dummy(33)"}));
  CUSBAudioEntity* dummy = Audio().FindEntity(0x20);
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->GetSourceId(0), kNoEntity);
  EXPECT_EQ(AsClock(dummy), nullptr);
}

TEST_F(Entities, ATerminalWhoseClockIdNamesAPlaceholderHasNoClock) {
  // The render terminals name a clock multiplier, which becomes a placeholder: it is never called as a
  // clock. The direction has no clock: not stable, and a rate cannot be set through it.
  ModelOptions o;
  o.capture = false;
  UacFunctionBuilder f = ModelFunction(o);
  f.RawControl({7, 0x24, 0x0C, 0x30, kClockA, 0, 0});  // clock multiplier 0x30 on the real clock
  Bytes configuration = f.Configuration();
  for (size_t at = 0; at + 9 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    UCHAR* d = &configuration[at];
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[6] == 2) break;       // the AudioControl part only
    if (d[1] == 0x24 && d[2] == 0x02 && d[3] == kRenderIt) d[7] = 0x30;  // input terminal bCSourceID
    if (d[1] == 0x24 && d[2] == 0x03 && d[3] == kRenderOt) d[8] = 0x30;  // output terminal bCSourceID
  }
  Plug(RawDevice(configuration, UsbSpeed::High));
  // The placeholder links last, and its link decides the graph's status.
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ASSERT_EQ(Audio().Start(), STATUS_SUCCESS);
  ClearWire();
  StreamingInterface* render = Audio().GetInterface(0);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->terminal->clock, nullptr);
  EXPECT_FALSE(Audio().IsClockStable(0));
  EXPECT_EQ(Audio().SetClockRate(48000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Audio().currentRate, 48000u);
  EXPECT_TRUE(Wire().empty());
}

TEST_F(Entities, ClockLinksAcceptOnlyClockEntities) {
  // Direct checks on the graph: the output terminal's clock id names the input terminal.
  ModelOptions o;
  o.capture = false;
  Bytes configuration = ModelFunction(o).Configuration();
  for (size_t at = 0; at + 9 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    UCHAR* d = &configuration[at];
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[6] == 2) break;  // the AudioControl part only
    if (d[1] == 0x24 && d[2] == 0x03 && d[3] == kRenderOt) d[8] = kRenderIt;
  }
  Plug(RawDevice(configuration, UsbSpeed::High));
  EXPECT_EQ(Init(), STATUS_NOT_SUPPORTED);
  auto* output = AsTerminal(Audio().FindEntity(kRenderOt));
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->clock, nullptr);
  auto* input = AsTerminal(Audio().FindEntity(kRenderIt));
  ASSERT_NE(input, nullptr);
  ASSERT_NE(input->clock, nullptr);
}

TEST_F(Entities, ClockSelectorAnswersFromTheSelectedSourceAndAsksEveryTime) {
  ModelOptions o;
  o.capture = false;
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.InterfaceClass(1)
      .ClockSource(0x10, {{{44100, 44100, 0}}})
      .ClockSource(0x11, {{{48000, 48000, 0}}})
      .ClockSource(0x12, {{{96000, 96000, 0}}})
      .ClockSelector(0x13, {0x10, 0x11, 0x12}, true, 2)
      .InputTerminal(kRenderIt, 0x0101, 2, 0x13)
      .OutputTerminal(kRenderOt, 0x0301, kRenderIt, 0x13);
  sim::uac::AltSpec alt = sim::uac::Pcm(2, 24, 3);
  alt.isochronous = true;
  f.Streaming(1, kRenderIt, kRenderEndpoint).Alt(alt);
  Plug(MakeModel(f, UsbSpeed::High));
  Ready();
  auto* selector = static_cast<CUSBAudioClockSelector*>(AsClock(Audio().FindEntity(0x13)));
  ASSERT_NE(selector, nullptr);
  ULONG rate = 0;
  EXPECT_EQ(selector->GetFrequency(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(selector->GetFrequency(&rate), STATUS_SUCCESS);
  const std::vector<SetupPacket> once = {ClassGet(1, 1, 0x13, 1), ClassGet(1, 1, 0x11, 4)};
  std::vector<SetupPacket> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Wire(), twice);
}

TEST_F(Entities, CurrentValuesMustBeExactlyAsLongAsTheirControl) {
  ModelOptions o;
  o.capture = false;
  Plug(MakeModel(o));
  Ready();
  auto* clock = AsClock(Audio().FindEntity(kClockA));
  ASSERT_NE(clock, nullptr);
  Device().AddFault(ControlFault::Short(ClockRequest(0xA1, 1, kClockA), 3).Times(1));
  ULONG rate = 7;
  EXPECT_EQ(clock->GetFrequency(&rate), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(clock->GetFrequency(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 44100u);
}

TEST_F(Entities, RangeAnswersAreReadOnlyAsFarAsBothCountsAndTheBytesGo) {
  ModelOptions o;
  o.capture = false;
  Plug(MakeModel(o));
  Ready();
  auto* clock = AsClock(Audio().FindEntity(kClockA));
  ASSERT_NE(clock, nullptr);
  const RequestMatch range = ClockRequest(0xA1, 2, kClockA);
  struct Case {
    const char* what;
    Bytes answer;
    NTSTATUS status;
    ULONG minimum;
    ULONG maximum;
  } cases[] = {
      // The first subrange is taken whole, limits or not.
      {"one subrange", RangeAnswer(1, {{8000, 192000, 1}}), STATUS_SUCCESS, 8000, 192000},
      // Three announced, one sent: only the one that came is read, never the bytes after it.
      {"short answer", RangeAnswer(3, {{32000, 48000, 16000}}), STATUS_SUCCESS, 32000, 48000},
      // More sent than announced: the count decides.
      {"long answer", RangeAnswer(1, {{44100, 44100, 0}, {8000, 8000, 0}}), STATUS_SUCCESS, 44100, 44100},
      {"no subrange", RangeAnswer(0, {}), STATUS_SUCCESS, 0, 0},
      {"past a request length", RangeAnswer(5462, {}), STATUS_UNSUCCESSFUL, 0, 0},
  };
  for (const Case& c : cases) {
    Device().AddFault(ControlFault::Replace(range, c.answer).Times(2));
    ULONG low = 1, high = 1;
    EXPECT_EQ(clock->GetFrequencyRange(&low, &high, 44100, 96000), c.status) << c.what;
    EXPECT_EQ(low, c.minimum) << c.what;
    EXPECT_EQ(high, c.maximum) << c.what;
    Device().ClearFaults();
  }
}

TEST_F(Entities, DescriptorsAreValidatedBeforeAnyFieldIsRead) {
  struct Case {
    const char* what;
    Bytes descriptor;
  } cases[] = {
      // A clock selector whose source list runs past its bLength.
      {"selector pins past bLength", {7, 0x24, 0x0B, 0x40, 4, kClockA, 0}},
      // A clock source too short for bmControls.
      {"short clock source", {5, 0x24, 0x0A, 0x41, 3}},
  };
  for (const Case& c : cases) {
    ModelOptions o;
    o.capture = false;
    UacFunctionBuilder f = ModelFunction(o);
    f.RawControl(c.descriptor);
    Plug(RawDevice(f.Configuration(), UsbSpeed::High));
    EXPECT_EQ(Init(), STATUS_NOT_SUPPORTED) << c.what;
  }
}

}  // namespace
}  // namespace iso_test
