/*
 * Runs the ASIO driver from a host process of its own on the manual clock. Each driver call runs
 * on a host thread while the test thread settles the engine and moves time a millisecond at a
 * time. SetUp builds the registry defaults and the host process. Boot plugs the device, writes its
 * description, and creates and initialises the driver; CreateBuffers and start follow. TearDown
 * closes any open driver and expects no host thread to remain. CheckInput reads the shared host
 * record under its lock and sorts what the host heard.
 */
#include "tests/asio/iso/kernel_fixture.h"

#include <atomic>
#include <ostream>
#include <thread>

#include "asio/common/settings_events.h"
#include "platform/km/dispatcher.h"
#include "platform/km/dpc.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/win32/windows.h"
#include "tests/asio/iso/driver_library.h"

namespace testing_iso {

HeardInput CheckInput(int input, int inputCount, int channel) {
  HeardInput heard;
  HostRecord& h = Host();
  std::lock_guard g(h.lock);
  std::int64_t last = -1;  // the frame of the last pattern sample heard
  bool silent = false;
  for (const auto& samples : h.inputs) {
    // Skips switches whose record is too short to hold every input's buffer.
    if (samples.size() < static_cast<std::size_t>(inputCount) * h.frames) continue;
    for (ASIOlong f = 0; f < h.frames; ++f) {
      // Input buffers sit back to back, each h.frames long, so input 1 at 256 frames starts at
      // index 256.
      const std::int32_t v = samples[static_cast<std::size_t>(input) * h.frames + f];
      if (v == 0) {
        if (last < 0) {
          ++heard.leadingSilence;
        } else {
          silent = true;
        }
        continue;
      }
      // A pattern sample is (frame + 1) * 16 + channel: 50 decodes to frame 2 on channel 2, and
      // any value below 16 gives frame -1, which counts as wrong.
      const std::int64_t frame = v / 16 - 1;
      if (v % 16 != channel || frame < 0) {
        if (++heard.wrong <= 4) heard.wrongSamples.push_back(v);
        continue;
      }
      if (last < 0) {
        heard.firstFrame = frame;
        ++heard.inOrder;
      } else if (frame == last + 1 && !silent) {
        ++heard.inOrder;
      } else if (frame > last) {
        // Resumed ahead, after silence or not (a restart drops what was on its way): frames lost, not
        // wrong data.
        ++heard.gaps;
        ++heard.inOrder;
      } else {
        // A frame at or behind the last one means the pattern went back.
        if (++heard.wrong <= 4) heard.wrongSamples.push_back(v);
      }
      silent = false;
      last = frame;
    }
  }
  return heard;
}

std::ostream& operator<<(std::ostream& os, const HeardInput& h) {
  os << h.leadingSilence << " silent, " << h.inOrder << " in order from frame " << h.firstFrame << ", " << h.gaps
     << " gaps, " << h.wrong << " wrong:";
  // Returns the stream to decimal after each value so later output is not left in hex.
  for (std::int32_t v : h.wrongSamples) os << " 0x" << std::hex << v << std::dec;
  return os;
}

void KernelAsioTest::SetUp() {
  IsoChannelTest::SetUp();
  platform::win32::CreateBaseKeys();
  CRegUtil2().createDefaults();
  ResetHost();
  platform::win32::Process::Options options;
  options.imagePath = u"C:\\Program Files\\Host\\host.exe";
  host_ = platform::win32::Process::Create(options);
}

void KernelAsioTest::TearDown() {
  if (driver_ != nullptr) CloseDriver();
  Host().onSwitch = nullptr;
  // Every thread the driver started has ended with the object.
  EXPECT_TRUE(host_->Threads().empty());
  host_->Terminate(0);
  host_->Join();
  host_.reset();
  IsoChannelTest::TearDown();
}

void KernelAsioTest::Boot(const iso_channel_test::ModelOptions& model, ULONG rate) {
  CRegUtil2().setSamplingRate(rate);
  StartDevice(model, rate);
  // What the installation writes from the package's information file.
  platform::registry::Key key;
  // Appended piece by piece: GCC 12 at -O2 warns falsely on a chained + of short literals.
  std::u16string keyPath(platform::km::pnp::kEnumPath);
  keyPath += u'\\';
  keyPath += instancePath_;
  ASSERT_EQ(platform::registry::Tree().CreateKey(nullptr, keyPath, &key), STATUS_SUCCESS);
  const std::u16string description = u"USB Audio Device";
  // The size includes the terminating null: 17 UTF-16 units, 34 bytes.
  platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, description.c_str(),
                                      static_cast<ULONG>((description.size() + 1) * sizeof(char16_t)));
  driver_ = NewDriver();
  ASSERT_NE(driver_, nullptr);
  ASIOBool initialized = ASIOFalse;
  char why[128] = {};
  Call([&] {
    initialized = driver_->init(nullptr);
    // Read in the same host call, so the message belongs to this init.
    driver_->getErrorMessage(why);
  });
  ASSERT_EQ(initialized, ASIOTrue) << why;
}

ASIOError KernelAsioTest::CreateBuffers(std::vector<int> inputs, std::vector<int> outputs, ASIOlong frames) {
  LayOutBuffers(infos_, inputs, outputs, frames);
  ASIOChannelInfo info{};
  info.channel = 0;
  // Probes input 0 only when there are no outputs, otherwise output 0; its type sets the host
  // sample width: 3 for Int24, 2 for Int16, 4 otherwise.
  info.isInput = outputs.empty() ? ASIOTrue : ASIOFalse;
  Call([&] { driver_->getChannelInfo(&info); });
  Host().sampleBytes = info.type == ASIOSTInt24LSB ? 3 : info.type == ASIOSTInt16LSB ? 2 : 4;
  return CallError([&] {
    return driver_->createBuffers(infos_.data(), static_cast<ASIOlong>(infos_.size()), frames, HostCallbacks());
  });
}

void KernelAsioTest::StartStreaming(std::vector<int> inputs, std::vector<int> outputs, ASIOlong frames,
                                    const iso_channel_test::ModelOptions& model, ULONG rate) {
  Boot(model, rate);
  // A failed ASSERT inside Boot returns only from Boot, so this check stops the rest.
  if (HasFatalFailure()) return;
  ASSERT_EQ(CreateBuffers(std::move(inputs), std::move(outputs), frames), ASE_OK);
  ASSERT_EQ(CallError([&] { return driver_->start(); }), ASE_OK);
}

void KernelAsioTest::Call(const std::function<void()>& call, const std::function<void()>& atFirstWait) {
  std::atomic<bool> done{false};
  auto thread = host_->StartThread([&] {
    call();
    done = true;
    return DWORD{0};
  });
  bool waited = false;
  while (!done) {
    Settle();
    if (done) break;
    // Runs only after a settle that left the call unfinished, so a call that returns without
    // waiting never triggers it.
    if (!waited && atFirstWait) atFirstWait();
    waited = true;
    StepMillisecond();
  }
  while (!thread->Ended()) std::this_thread::yield();
  Settle();
}

ASIOError KernelAsioTest::CallError(const std::function<ASIOError()>& call) {
  ASIOError e = ASE_OK;
  Call([&] { e = call(); });
  return e;
}

void KernelAsioTest::Stream(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    Settle();
    StepMillisecond();
  }
  Settle();
}

bool KernelAsioTest::StreamUntil(const std::function<bool()>& done, ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    Settle();
    // Checked before each step, so a condition already true moves no time.
    if (done()) return true;
    StepMillisecond();
  }
  Settle();
  return done();
}

void KernelAsioTest::StepMillisecond() {
  CUSBAudioAdapter* a = dpcOrder_ == DpcOrder::Machine ? nullptr : Adapter();
  // Holds the DPC meant to run second: RenderFirst holds capture's, CaptureFirst holds render's.
  PKDPC held = a == nullptr ? nullptr
                            : dpcOrder_ == DpcOrder::RenderFirst ? &a->engine.capture.dpc : &a->engine.render.dpc;
  if (held != nullptr) platform::km::dpc::Hold(held);
  platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
  if (held == nullptr) return;
  // Settling while the other DPC is held lets the first DPC and the host's answer finish before it
  // runs.
  Settle();
  platform::km::dpc::Release(held);
}

IASIO* KernelAsioTest::NewDriver() {
  IASIO* driver = nullptr;
  Call([&] { driver = CreateLibraryDriver(); });
  std::lock_guard g(Host().lock);
  // Published under the record's lock, which the host callbacks share.
  Host().driver = driver;
  return driver;
}

void KernelAsioTest::CloseDriver() {
  Call([&] {
    driver_->stop();
    driver_->disposeBuffers();
    driver_->Release();
  });
  std::lock_guard g(Host().lock);
  Host().driver = nullptr;
  driver_ = nullptr;
}

std::size_t KernelAsioTest::Resets() {
  std::lock_guard g(Host().lock);
  return Host().resetReasons.size();
}

}  // namespace testing_iso
