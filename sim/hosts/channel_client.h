// A client of the bulk driver's private "\asio" channel, in its own simulated process, making the Win32 calls
// the bulk ASIO driver makes: open the channel overlapped, reserve, set the buffer size, start, pend the
// transfer-count request, keep READs of both buffer halves queued and answer each completed half with a
// WRITE, stop, release, close. Options make it misbehave (start or release twice, close without a stop,
// write lengths that are not whole frames); Kill ends its process with everything pending.
//
// Calls that may wait for the device go through the owner's `RunWhileTimeMoves`, so the manual clock keeps
// moving under them; Pump (after each step of the clock) serves completed halves without ever waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/bulk_channel.h"
#include "platform/win32/windows.h"

namespace sim::hosts {

struct ChannelCall {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD bytes = 0;
};

struct ChannelClientOptions {
  ULONG bufferFrames = 256;
  // Without capture reserved nothing comes in to pace the client: each WRITE it has completed, which the
  // driver holds until the device is about to play it, is followed by the next half.
  ReserveRecord reservation{1, 1, 0, 0};
  // Misbehaviour.
  bool startTwice = false;
  bool releaseTwice = false;
  bool closeWithoutStop = false;
  ULONG writeExtraBytes = 0;  // added to every WRITE: lengths that are not whole client frames
  bool writes = true;         // false: READs only, as a host of a device without render
};

struct ChannelClientReport {
  std::uint64_t readsDone = 0;
  std::uint64_t writesDone = 0;
  std::vector<DWORD> readErrors;   // failed READs' errors, in order
  std::vector<DWORD> writeErrors;  // failed WRITEs' errors, in order
  bool counterDone = false;
  DWORD counterError = 0;
  TransferTickCounter counter = 0;
  // Slot 0 of every frame read, in order: the client's view of the capture stream.
  std::vector<std::int32_t> captured;
};

// A device's private channel as the ASIO drivers' device lists find it through SetupAPI: a present
// KSCATEGORY_AUDIO interface with the wave subdevice's reference string (any rate suffix), its path
// upper-cased and cut where the reference string begins, "\asio" appended.
struct ListedChannel {
  std::u16string path;
  std::u16string service;      // SPDRP_SERVICE
  std::u16string description;  // SPDRP_DEVICEDESC
};
std::vector<ListedChannel> ListChannels();

// One I/O control on an overlapped channel handle, waited for through its OVERLAPPED, in the calling
// process.
ChannelCall OverlappedControl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out,
                              ULONG outLength);

class ChannelClient {
 public:
  // Runs a call that may wait for the device while the clock moves.
  using TimeRunner = std::function<void(const std::function<void()>&)>;

  ChannelClient(std::u16string channelPath, TimeRunner runWhileTimeMoves, ChannelClientOptions options = {});
  ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  ChannelCall Open();
  // One I/O control, waited for through its OVERLAPPED.
  ChannelCall Control(ULONG code, const void* in = nullptr, ULONG inLength = 0, void* out = nullptr,
                      ULONG outLength = 0);
  ChannelCall Reserve();
  ChannelCall Release();  // twice with releaseTwice; the second call's result
  ChannelCall SetBufferFrames();
  ChannelCall Start();  // twice with startTwice; the second call's result
  // Pends the transfer-count request, queues READs of both halves and WRITEs of both halves of silence.
  bool BeginStreaming();
  // Serves what completed since the last pass: a completed READ half is kept and queued again, and the
  // matching output half is written. Never waits.
  void Pump();
  ChannelCall Stop();
  // Stop (unless closeWithoutStop), release, close the handle.
  void Close();
  // Ends the process as a crash would: nothing stopped, released or closed by the client.
  void Kill();

  // Requests still waiting for their completion.
  size_t Outstanding() const;
  ChannelClientReport Report() const;
  platform::win32::Process& Process() { return *process_; }
  HANDLE Handle() const { return handle_; }
  // The output half written next after a READ half completes (without capture reserved, after a WRITE
  // completes); the default is silence.
  std::function<void(std::uint64_t half, std::vector<std::uint8_t>* data)> fillOutput;

 private:
  struct Slot {
    OVERLAPPED overlapped{};
    std::vector<std::uint8_t> data;
    bool busy = false;
  };
  template <class Fn>
  auto AsProcess(Fn&& fn) {
    platform::win32::ProcessScope scope(process_);
    return fn();
  }
  void IssueRead(Slot& slot);
  Slot& FreeWriteSlot();
  void IssueWrite(Slot& slot);
  void Collect(Slot& slot, bool read);

  std::u16string path_;
  TimeRunner run_;
  ChannelClientOptions options_;
  std::shared_ptr<platform::win32::Process> process_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  Slot reads_[2];
  // Every completed half is answered with a WRITE, whether or not earlier ones have completed: a slot
  // is added when none is free (a deque keeps the OVERLAPPEDs in place).
  std::deque<Slot> writes_ = std::deque<Slot>(2);
  Slot counterSlot_;
  TransferTickCounter counter_ = 0;
  std::uint64_t halves_ = 0;
  bool streaming_ = false;
  ChannelClientReport report_;
};

}  // namespace sim::hosts
