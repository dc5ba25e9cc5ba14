/*
 * Sets up the engine tests: each test starts on a fresh registry and trace and on a millisecond
 * boundary of the manual clock, and Plug builds a new host controller, the streaming model, the
 * audio class object and the engine over it. Engine calls that block run on a Caller thread while
 * the clock moves one millisecond per round, settling after each, so time only moves once the call
 * waits. TearDown stops every started direction, releases everything and expects the driver pool
 * to report no blocks left.
 */
#include "tests/iso/engine/engine_fixture.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "drivers/common/driver_pool.h"
#include "drivers/common/pool_new.h"
#include "drivers/iso/packet_geometry.h"
#include "platform/km/pool.h"
#include "platform/km/registry_tree.h"
#include "platform/trace/trace_sink.h"
#include "sim/devices/streaming/sample_tags.h"

using namespace drivers::iso;

namespace iso_engine_test {

namespace clk = platform::km::clock;


void EngineTest::SetUp() {
  platform::registry::ResetTree();
  platform::trace::Clear();
  // Rounds the clock up to the next whole millisecond, e.g. from 25,000 it advances 5,000 to
  // 30,000, so Frame() starts on a frame edge; on an exact edge it still advances one full
  // millisecond.
  clk::Advance(kMs - clk::Now() % kMs);
}

void EngineTest::TearDown() {
  if (engine_ != nullptr) {
    // Stops one direction per round, render while its start count is nonzero, until both counts
    // are zero; each stop runs under stepping because it waits for time.
    while (engine_->StartCount(kIsoRender) != 0 || engine_->StartCount(kIsoCapture) != 0) {
      const UCHAR direction = engine_->StartCount(kIsoRender) != 0 ? kIsoRender : kIsoCapture;
      RunWhileStepping([&] { engine_->StopStream(direction); });
    }
  }
  Release();
  // Checked after Release, once the engine and audio object have freed what they held.
  const auto blocks = platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&NominalFeedback));
  EXPECT_TRUE(blocks.empty()) << blocks.size() << " driver pool blocks left behind";
}

void EngineTest::Plug(std::shared_ptr<sim::devices::SimUsbDevice> model, StreamOptions options, IsoTuning tuning) {
  Release();
  bus_ = std::make_unique<platform::usb::HostController>();
  // Jitter is always zero here, whatever the caller passed.
  options.jitter = 0;
  device_ = std::make_shared<IsoStreamDevice>(model, options);
  platform::usb::PlugOptions plug;
  plug.reportToPnp = false;
  PDEVICE_OBJECT pdo = bus_->Plug(device_, plug);
  ASSERT_NE(pdo, nullptr);
  // Held as a function driver's stack holds its lower device: a pulled device's object stays until the
  // driver has let go of it.
  ObReferenceObject(pdo);
  pdo_ = pdo;
  audio_.reset(new (gPoolType, kPoolTagDriver) CUSBAudioCL());
  ASSERT_EQ(audio_->Init(pdo, 16), STATUS_SUCCESS);
  ASSERT_EQ(audio_->Start(), STATUS_SUCCESS);
  // A render-only device runs 4 ms render transfers, as the adapter sets it up.
  if (audio_->GetInterface(kIsoCapture) == nullptr && tuning.renderMs > 4) tuning.renderMs = 4;
  engine_ = std::make_unique<IsoStreamEngine>(host_);
  engine_->Init(audio_.get(), pdo, tuning);
}

void EngineTest::Release() {
  // Torn down in reverse of creation: the engine before the audio object it was given, then the
  // bus, and the reference Plug took on the PDO last.
  engine_.reset();
  audio_.reset();
  bus_.reset();
  if (pdo_ != nullptr) ObDereferenceObject(pdo_);
  pdo_ = nullptr;
}

LONG EngineTest::InFlight(IsoStreamEngine::Direction& d) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&d.inFlightLock, &lock);
  const LONG value = d.inFlight;
  KeReleaseInStackQueuedSpinLock(&lock);
  return value;
}

LONG64 EngineTest::Read(const LONG64 volatile& value) {
  // Exchanging 0 for 0 leaves the value unchanged and returns it as one atomic 64-bit read.
  return InterlockedCompareExchange64(const_cast<LONG64 volatile*>(&value), 0, 0);
}

// Waits on the machine's own state, not on counters standing still: a thread stopping or starting
// outside the engine's slots, and a DPC queued after a flush, are still due.
void EngineTest::Settle() { clk::WaitQuiescent(); }

void EngineTest::Step(LONGLONG ms, LONGLONG chunk) {
  for (LONGLONG done = 0; done < ms; done += chunk) {
    // The last chunk is shortened, e.g. 10 ms in chunks of 4 moves 4, 4, then 2.
    clk::Advance(std::min(chunk, ms - done) * kMs);
    Settle();
  }
}

Caller::Caller(std::function<void()> call)
    : worker_([this, call = std::move(call)] {
        // The thread references itself so Join can dereference it after the join, and publishes
        // itself before the call so DoneOrWaiting can see it blocked.
        PKTHREAD self = KeGetCurrentThread();
        ObReferenceObject(self);
        thread_ = self;
        call();
        done_ = true;
      }) {}

Caller::~Caller() { Join(); }

bool Caller::DoneOrWaiting() const {
  const PKTHREAD thread = thread_.load();
  return done_ || (thread != nullptr && platform::km::ThreadWaiting(thread));
}

void Caller::Join() {
  // A second Join returns at once, since the worker is no longer joinable; the destructor relies
  // on this.
  if (!worker_.joinable()) return;
  worker_.join();
  ObDereferenceObject(thread_.load());
}

void EngineTest::RunWhileStepping(const std::function<void()>& call, const std::function<void()>& settled) {
  Caller caller(call);
  for (;;) {
    while (!caller.DoneOrWaiting()) std::this_thread::yield();
    // Checked again after settling, since the settle may have let the call return; only a call
    // still waiting gets another millisecond.
    if (caller.Done()) break;
    Settle();
    if (settled) settled();
    if (caller.Done()) break;
    clk::Advance(kMs);
  }
  caller.Join();
  Settle();
}

NTSTATUS EngineTest::Start(UCHAR direction) {
  // Left pending if the call never assigns it.
  NTSTATUS status = STATUS_PENDING;
  RunWhileStepping([&] { status = engine_->StartStream(direction); });
  return status;
}

NTSTATUS EngineTest::Stop(UCHAR direction) {
  NTSTATUS status = STATUS_PENDING;
  RunWhileStepping([&] { status = engine_->StopStream(direction); });
  return status;
}

void EngineTest::LoopWindowsAudio(WindowsLoop& loop) {
  const size_t frameBytes = 2 * loop.sampleBytes;
  loop.played.assign(loop.frames * frameBytes, 0);
  // Capture gets four times the played length, leaving room for the leading silence before the
  // played frames come round.
  loop.heard.assign(4 * loop.frames * frameBytes, 0);
  sim::streaming::WriteTaggedFrames(loop.played, 2, loop.sampleBytes, 0, loop.frames);
  host_.queueBytes = [this, &loop](UCHAR direction, ULONG bytes) {
    std::vector<UCHAR>& buffer = direction ? loop.heard : loop.played;
    size_t& at = direction ? loop.heardAt : loop.playedAt;
    // Clipped to what remains; once a buffer is used up nothing more is queued for that direction.
    const ULONG take = static_cast<ULONG>(std::min<size_t>(bytes, buffer.size() - at));
    if (take != 0) Engine().QueueBuffer(direction, buffer.data() + at, take);
    at += take;
  };
}

size_t EngineTest::FramesHeardInOrder(const WindowsLoop& loop) {
  const unsigned sampleBytes = loop.sampleBytes;
  const size_t frameBytes = 2 * sampleBytes;
  const sim::streaming::TagLayout layout{2, sampleBytes};
  const size_t count = loop.heardAt / frameBytes;
  const auto silent = [&](size_t f) {
    const auto begin = loop.heard.begin() + static_cast<std::ptrdiff_t>(f * frameBytes);
    return std::all_of(begin, begin + static_cast<std::ptrdiff_t>(frameBytes), [](UCHAR b) { return b == 0; });
  };
  size_t frame = 0;
  while (frame < count && silent(frame)) ++frame;
  std::uint64_t expected = 0;
  for (; frame < count && expected < loop.frames; ++frame, ++expected) {
    const UCHAR* at = &loop.heard[frame * frameBytes];
    const std::uint32_t samples[2] = {sim::streaming::ReadSample(at, sampleBytes),
                                      sim::streaming::ReadSample(at + sampleBytes, sampleBytes)};
    const auto tagged = sim::streaming::TaggedFrame(layout, samples, sampleBytes, expected);
    // Stops at the first frame with no tag or the wrong one; the count matched is returned, e.g.
    // 48000 when a whole second came back.
    if (!tagged.has_value() || *tagged != expected) break;
  }
  return static_cast<size_t>(expected);
}

}  // namespace iso_engine_test
