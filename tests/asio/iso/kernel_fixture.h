// The isochronous ASIO driver against the isochronous kernel driver on the streaming class 2.0 model
// (loopback capture), on the manual clock. The driver library is loaded by path as a host loads it (its
// classes share names with the kernel driver's), into a host process of its own: the clock
// moves a millisecond at a time, and only once every thread of that process waits and the kernel's engine
// has settled, so what the host hears depends on the data path alone, never on how busy the machine is.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/win32/process.h"
#include "tests/asio/iso/host_record.h"
#include "tests/iso/channel/iso_channel_fixture.h"

namespace testing_iso {

// What the host heard on one input, told apart: silence before the pattern arrived, the pattern's frames
// in order, places where it resumed ahead, after silence or not (gaps: frames lost), and anything else
// (wrong: another channel's or no pattern value, or the pattern going back).
struct HeardInput {
  std::uint64_t leadingSilence = 0;
  std::uint64_t inOrder = 0;
  std::uint64_t gaps = 0;
  std::uint64_t wrong = 0;
  std::int64_t firstFrame = -1;  // the host frame the first sample heard was written at
  std::vector<std::int32_t> wrongSamples;  // the first few
};
std::ostream& operator<<(std::ostream& os, const HeardInput& h);
// Input buffer `input` (in creation order) of every switch, checked against output channel `channel`.
HeardInput CheckInput(int input, int inputCount, int channel);

// Which of the engine's capture and render DPCs runs first in a millisecond where both are due: as the
// machine has it, or forced by holding the other until the first has run and the host has answered (render
// first: a READ completed in that millisecond is answered by a WRITE after the render transfer built in it;
// capture first: before it).
enum class DpcOrder { Machine, RenderFirst, CaptureFirst };

class KernelAsioTest : public iso_channel_test::IsoChannelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs the model with its device key holding `rate`, stores `rate` as the driver's setting, and
  // creates and initialises the driver.
  void Boot(const iso_channel_test::ModelOptions& model = {}, ULONG rate = 48000);
  // Buffers for the given inputs and outputs (host samples of the device's width).
  ASIOError CreateBuffers(std::vector<int> inputs, std::vector<int> outputs, ASIOlong frames);
  // Boot, buffers and start.
  void StartStreaming(std::vector<int> inputs, std::vector<int> outputs, ASIOlong frames = 256,
                      const iso_channel_test::ModelOptions& model = {}, ULONG rate = 48000);

  // Runs `call` on a thread of the host process while the clock moves; `atFirstWait` runs once, the first
  // time the call waits for time (not when it returns without that).
  void Call(const std::function<void()>& call, const std::function<void()>& atFirstWait = nullptr);
  ASIOError CallError(const std::function<ASIOError()>& call);
  // Moves the clock `ms` milliseconds.
  void Stream(ULONG ms);
  // Moves the clock until `done` holds, at most `ms` milliseconds; whether it held.
  bool StreamUntil(const std::function<bool()>& done, ULONG ms = 3000);
  // The host's answer to a reset request, or the end of a test: stop, dispose, release.
  void CloseDriver();
  std::size_t Resets();

  // A new driver object from the library, created on a thread of the host process; null when refused.
  IASIO* NewDriver();

  DpcOrder dpcOrder_ = DpcOrder::Machine;
  // Moves the clock one millisecond, in dpcOrder_.
  void StepMillisecond();

  std::shared_ptr<platform::win32::Process> host_;
  IASIO* driver_ = nullptr;
  std::vector<ASIOBufferInfo> infos_;
};

}  // namespace testing_iso
