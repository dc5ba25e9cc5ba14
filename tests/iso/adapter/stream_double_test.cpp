// The machine's stand-in wave miniport as the isochronous engine uses it: render frames tagged as they are
// queued through the adapter's render buffer records, capture collected as the engine delivers it, and
// nothing answered while a stream is not running.
#include <cstring>

#include "sim/machine/iso_stream_double.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

namespace iso_adapter_test {
namespace {

namespace iso_double = sim::machine::iso_double;
using Calls = iso_double::EngineCalls;

TEST_F(IsoAdapterTest, DoubleBindsAndServesTheEngineSlots) {
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  iso_double::FilterView view;
  ASSERT_TRUE(iso_double::NewestFilter(&view));
  EXPECT_EQ(view.pins, 4u);
  KLOCK_QUEUE_HANDLE lock;
  EXPECT_NE(Adapter()->AcquireWaveMiniport(&lock), nullptr);
  Adapter()->ReleaseWaveMiniport(&lock);

  EXPECT_FALSE(Calls::AcquireRunning(0));
  Calls::QueueBytes(0, 64);
  EXPECT_EQ(Adapter()->renderRecords.count, 0u);

  ASSERT_TRUE(iso_double::Run(0, {2, 2, 480}));
  ASSERT_TRUE(iso_double::Run(1, {2, 2, 480}));
  ASSERT_TRUE(Calls::AcquireRunning(0));
  Calls::QueueBytes(0, 1800);
  EXPECT_EQ(Adapter()->renderRecords.count, 1u);
  // The queued render bytes are tagged frames: fed back as capture they check intact.
  std::vector<UCHAR> rendered;
  for (PLIST_ENTRY e = Adapter()->renderRecords.head.Flink; e != &Adapter()->renderRecords.head; e = e->Flink) {
    const auto* r = CONTAINING_RECORD(e, IsoBufferRecord, link);
    rendered.insert(rendered.end(), r->start, r->start + r->remaining);
  }
  // A wrap of the cyclic buffer queues two records.
  Calls::QueueBytes(0, 200);
  EXPECT_EQ(Adapter()->renderRecords.count, 3u);
  Calls::ReleaseRunning(0);
  Adapter()->FreeRenderBuffers();

  ASSERT_TRUE(Calls::AcquireRunning(1));
  Calls::QueueBytes(1, static_cast<ULONG>(rendered.size()));
  ULONG copied = 0;
  for (PLIST_ENTRY e = Adapter()->captureRecords.head.Flink; e != &Adapter()->captureRecords.head; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, IsoBufferRecord, link);
    std::memcpy(r->current, rendered.data() + copied, r->remaining);
    copied += r->remaining;
  }
  Calls::AdvancePosition(1, copied);
  Calls::ReleaseRunning(1);
  Adapter()->FreeCaptureBuffers();
  EXPECT_EQ(iso_double::AdvancedBytes(1), copied);
  const auto report = iso_double::CheckCaptured();
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.frames, copied / 4);

  UCHAR consumed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Calls::FillSilence(0, consumed, sizeof(consumed));
  EXPECT_EQ(consumed[7], 0);
  iso_double::Stop(0);
  iso_double::Stop(1);
  EXPECT_FALSE(Calls::AcquireRunning(1));
}

}  // namespace
}  // namespace iso_adapter_test
