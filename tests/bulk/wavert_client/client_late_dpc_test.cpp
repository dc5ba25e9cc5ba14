// Windows render data the driver's DPC comes late for: the render clock runs on while the DPC is held up,
// and the engine writes its next lap over everything behind the play position it reads. The position
// the driver reports waits for what the DPC has taken, so the engine never writes over frames the device
// has yet to get, and the loopback stays whole.
#include <string>

#include "platform/trace/trace_sink.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace client_test {
namespace {

// The count the render pin traced when it left RUN.
std::uint64_t PositionsHeld() {
  const std::string prefix = "wave render: ";
  unsigned long long readings = 0;
  for (const std::string& line : platform::trace::Lines())
    if (const size_t at = line.find(prefix); at != std::string::npos)
      readings = std::stoull(line.substr(at + prefix.size()));
  return readings;
}

TEST_F(ClientTest, APlayPositionNeverPassesWhatAHeldUpDpcHasTaken) {
  struct Case {
    const char* what;
    ULONG heldMs;       // the render DPC held up for this long
    bool engineWrites;  // the engine makes a pass at the end of it, writing as far as the position allows
  };
  // 48 kHz, 40 ms buffers, two events: the engine keeps up to 30 ms ahead of the position it reads, so a
  // pass writes over the lap before up to 10 ms behind it. The holds stay well inside the 40 ms margin:
  // a longer one leaves the device short of data, a gap.
  const Case cases[] = {
      {"held 8 ms", 8, false},
      {"held 16 ms, the engine writing as far ahead as it may", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::trace::Clear();
    ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {2, 40}));
    Stream(80);
    // The DPC finds itself running on another processor already and leaves at once.
    InterlockedIncrement(&Adapter().engine.renderDpcActive);
    for (ULONG i = 0; i < c.heldMs; ++i) Step(platform::km::clock::kTicksPerMillisecond);
    if (c.engineWrites) Engine().Pass();
    InterlockedDecrement(&Adapter().engine.renderDpcActive);
    Stream(120);
    const sim::hosts::RenderCursor& render = *Engine().Stream(false)->Render();
    EXPECT_EQ(render.LatePasses(), 0u);
    ASSERT_EQ(WhileStepping([&] { return Engine().Close(); }), STATUS_SUCCESS);
    EXPECT_EQ(PositionsHeld() != 0, c.engineWrites) << PositionsHeld();

    // Every recorded frame after the leading silence is the one played, in order, without a gap: nothing
    // of another lap, nothing skipped.
    const sim::streaming::TagCheckReport check = CheckLoopback();
    EXPECT_TRUE(check.Intact()) << check.Text();
    EXPECT_EQ(check.gapCount, 0u) << check.Text();
    EXPECT_GT(check.inOrder, 48000u * 100 / 1000) << check.Text();
    engine_.reset();
    Unplug();
    manual_.reset();
  }
}

}  // namespace
}  // namespace client_test
