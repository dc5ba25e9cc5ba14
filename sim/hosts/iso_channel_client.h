// A client of the isochronous driver's private "\asio" channel, in its own simulated process, making the
// Win32 calls the isochronous ASIO driver makes: open overlapped, acquire, prepare, start, ready the
// capture ring, then keep one READ of an ASIO buffer queued and answer each completed READ with the WRITE
// of the next output buffer; stop, unprepare, release, close. Options make it misbehave (READ and WRITE
// lengths off by some bytes, zero-length requests, a prepare of a huge buffer); Kill ends its process with
// everything pending.
//
// Calls that may wait for the device go through the owner's runner, so a manual clock keeps moving under
// them; Pump serves completed requests without ever waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/iso_channel.h"
#include "sim/hosts/channel_client.h"

namespace sim::hosts {

struct IsoChannelClientOptions {
  PrepareRecord prepare{256, 1, 1, 50, 0};
  ULONG frameBytes = 6;  // of the device's capture and render format at the prepared rate
  // Misbehaviour.
  LONG lengthSkew = 0;        // added to every READ and WRITE length (odd lengths)
  bool zeroLengths = false;   // a zero-length READ and WRITE before every real one
  bool hugeBuffer = false;    // prepare asks for 0xFFFFFFFF frames
  // As the ASIO driver does: when the kernel aborted the queued requests (a stream reset under a duplex
  // channel), stop and start again, and go on streaming; the aborted requests' errors are not kept.
  bool restartAfterAbort = false;
};

struct IsoChannelClientReport {
  std::uint64_t readsDone = 0;
  std::uint64_t writesDone = 0;
  std::uint64_t bytesWritten = 0;
  std::vector<DWORD> readErrors;
  std::vector<DWORD> writeErrors;
  std::uint64_t restarts = 0;  // after the kernel aborted the queue (restartAfterAbort)
  std::vector<std::uint8_t> captured;  // every byte the READs brought, in order
};

class IsoChannelClient {
 public:
  using TimeRunner = std::function<void(const std::function<void()>&)>;

  IsoChannelClient(std::u16string channelPath, TimeRunner runWhileTimeMoves, IsoChannelClientOptions options = {});
  ~IsoChannelClient();
  IsoChannelClient(const IsoChannelClient&) = delete;
  IsoChannelClient& operator=(const IsoChannelClient&) = delete;

  ChannelCall Open();
  ChannelCall Control(ULONG code, const void* in = nullptr, ULONG inLength = 0, void* out = nullptr,
                      ULONG outLength = 0);
  // Out-u32 controls: the value (0 on failure, `call` says why).
  ULONG QueryU32(ULONG code, ChannelCall* call = nullptr);
  // restartAfterAbort: the kernel aborted the queue, so stop, start and stream on.
  void RestartIfAborted();
  ChannelCall Acquire() { return Control(IOCTL_ISO_ACQUIRE); }
  ChannelCall Prepare();
  // START, then SET_RING_READY when it records; then the first READ (or, render-only, the first WRITE).
  ChannelCall Start();
  // Serves what completed since the last pass. Never waits.
  void Pump();
  ChannelCall Stop();
  // Stop, unprepare, release, close the handle (each only as far as the handle got).
  void Close();
  void Kill();

  size_t Outstanding() const;
  const IsoChannelClientReport& Report() const { return report_; }
  platform::win32::Process& Process() { return *process_; }
  // The output buffer written after READ `n` completes (render-only: after WRITE `n`); default silence.
  std::function<void(std::uint64_t n, std::vector<std::uint8_t>* data)> fillOutput;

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
  ULONG Length() const;
  void Issue(Slot& slot, bool read);
  // True when the slot's request has ended (successfully or not).
  bool Collect(Slot& slot, bool read);
  void WriteNext();

  std::u16string path_;
  TimeRunner run_;
  IsoChannelClientOptions options_;
  std::shared_ptr<platform::win32::Process> process_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  Slot read_;
  std::vector<std::unique_ptr<Slot>> writes_;
  Slot empty_[2];
  std::uint64_t buffers_ = 0;
  bool streaming_ = false;
  bool prepared_ = false;
  bool acquired_ = false;
  IsoChannelClientReport report_;
};

}  // namespace sim::hosts
