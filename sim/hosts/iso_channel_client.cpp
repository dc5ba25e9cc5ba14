/*
 * Runs the Win32 side of the channel from the client's own simulated process: every call is made
 * inside that process's scope, and controls go through the owner's runner so the clock keeps
 * moving while the driver works. Start queues the first READ, or a WRITE when nothing is recorded.
 * Pump then collects finished overlapped requests without waiting and keeps the queue fed: each
 * completed READ sends the next WRITE and a new READ, and render-only, each completed WRITE sends
 * the next one. Any logged error stops the refilling until a restart clears it. Close undoes
 * start, prepare and acquire, each only if it succeeded.
 */
#include "sim/hosts/iso_channel_client.h"

namespace sim::hosts {

IsoChannelClient::IsoChannelClient(std::u16string channelPath, TimeRunner runWhileTimeMoves,
                                   IsoChannelClientOptions options)
    : path_(std::move(channelPath)),
      run_(std::move(runWhileTimeMoves)),
      options_(options),
      process_(platform::win32::Process::Create({})) {}

// A client still holding its handle is killed with exit code 1, leaving its requests pending; one
// already closed ends its process with 0.
IsoChannelClient::~IsoChannelClient() {
  if (process_->Ended()) return;
  if (handle_ != INVALID_HANDLE_VALUE)
    Kill();
  else
    process_->Terminate(0);
}

ChannelCall IsoChannelClient::Open() {
  return AsProcess([&] {
    handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path_.c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr);
    return ChannelCall{handle_ != INVALID_HANDLE_VALUE, GetLastError(), 0};
  });
}

ChannelCall IsoChannelClient::Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  ChannelCall result;
  run_([&] {
    platform::win32::ProcessScope scope(process_);
    // The scope makes the handle resolve in this client's process; the runner lets a control that
    // waits on the device see time move.
    result = OverlappedControl(handle_, code, in, inLength, out, outLength);
  });
  // Only a successful ACQUIRE is remembered, so Close releases only what was acquired.
  if (result.ok && code == IOCTL_ISO_ACQUIRE) acquired_ = true;
  return result;
}

ULONG IsoChannelClient::QueryU32(ULONG code, ChannelCall* call) {
  ULONG value = 0;
  const ChannelCall c = Control(code, nullptr, 0, &value, sizeof value);
  if (call != nullptr) *call = c;
  // A failure also returns 0, so a caller that must tell it from a real zero passes `call`.
  return c.ok ? value : 0;
}

ChannelCall IsoChannelClient::Prepare() {
  PrepareRecord record = options_.prepare;
  // Only the copy sent is changed; options_.prepare keeps the real frame count, which Length goes
  // on using.
  if (options_.hugeBuffer) record.bufferFrames = 0xFFFFFFFF;
  const ChannelCall c = Control(IOCTL_ISO_PREPARE, &record, sizeof record);
  prepared_ = c.ok;
  return c;
}

ULONG IsoChannelClient::Length() const {
  // Example: 256 frames of 6 bytes with a skew of -3 give READs and WRITEs of 1533 bytes; a skew
  // that leaves nothing positive gives 0.
  const LONG length = static_cast<LONG>(options_.prepare.bufferFrames * options_.frameBytes) + options_.lengthSkew;
  return length > 0 ? static_cast<ULONG>(length) : 0;
}

ChannelCall IsoChannelClient::Start() {
  ChannelCall c = Control(IOCTL_ISO_START);
  if (!c.ok) return c;
  const bool records = options_.prepare.captureEnabled != 0;
  // SET_RING_READY's result replaces START's, so a failed ready is what Start returns, though
  // streaming begins anyway.
  if (records) c = Control(IOCTL_ISO_SET_RING_READY);
  streaming_ = true;
  read_.data.assign(Length(), 0);
  AsProcess([&] {
    if (records)
      Issue(read_, true);
    else
      WriteNext();
    return 0;
  });
  return c;
}

void IsoChannelClient::Issue(Slot& slot, bool read) {
  // Each direction has one zero-length slot, and a busy one is not sent again; if it fails to
  // queue, the slot is freed without an error being logged.
  if (options_.zeroLengths) {
    // Nothing to move: the driver ends these at once.
    Slot& empty = empty_[read ? 0 : 1];
    if (!empty.busy) {
      empty.overlapped = OVERLAPPED{};
      empty.busy = true;
      const BOOL ok = read ? ReadFile(handle_, nullptr, 0, nullptr, &empty.overlapped)
                           : WriteFile(handle_, nullptr, 0, nullptr, &empty.overlapped);
      if (!ok && GetLastError() != ERROR_IO_PENDING) empty.busy = false;
    }
  }
  slot.overlapped = OVERLAPPED{};
  slot.busy = true;
  const DWORD length = static_cast<DWORD>(slot.data.size());
  const BOOL ok = read ? ReadFile(handle_, slot.data.data(), length, nullptr, &slot.overlapped)
                       : WriteFile(handle_, slot.data.data(), length, nullptr, &slot.overlapped);
  // ERROR_IO_PENDING is the normal answer for an overlapped request; any other failure frees the
  // slot and logs the error, which stops Pump from refilling.
  if (!ok && GetLastError() != ERROR_IO_PENDING) {
    slot.busy = false;
    (read ? report_.readErrors : report_.writeErrors).push_back(GetLastError());
  }
}

void IsoChannelClient::WriteNext() {
  Slot* slot = nullptr;
  // An idle slot is reused, so the list grows only to the most WRITEs pending at once; each slot
  // sits behind its own pointer so its OVERLAPPED stays put while the driver holds it.
  for (auto& w : writes_)
    if (!w->busy) slot = w.get();
  if (slot == nullptr) slot = writes_.emplace_back(std::make_unique<Slot>()).get();
  slot->data.assign(Length(), 0);
  if (fillOutput) fillOutput(buffers_, &slot->data);
  ++buffers_;
  Issue(*slot, false);
}

bool IsoChannelClient::Collect(Slot& slot, bool read) {
  if (!slot.busy) return false;
  DWORD bytes = 0;
  const BOOL ok = GetOverlappedResult(handle_, &slot.overlapped, &bytes, FALSE);
  // Not waiting makes an unfinished request report ERROR_IO_INCOMPLETE; it stays busy and is
  // looked at again on a later pass.
  if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return false;
  slot.busy = false;
  if (!ok) {
    (read ? report_.readErrors : report_.writeErrors).push_back(GetLastError());
    return true;
  }
  if (read) {
    ++report_.readsDone;
    // Only the bytes the driver reported are kept, so a short READ adds less than its slot's
    // length.
    report_.captured.insert(report_.captured.end(), slot.data.begin(), slot.data.begin() + bytes);
  } else {
    ++report_.writesDone;
    report_.bytesWritten += bytes;
  }
  return true;
}

void IsoChannelClient::Pump() {
  if (handle_ == INVALID_HANDLE_VALUE || process_->Ended()) return;
  AsProcess([&] {
    // Zero-length requests are freed once they end, with success or failure; their results go into
    // no report.
    for (Slot& e : empty_) {
      DWORD bytes;
      if (e.busy && GetOverlappedResult(handle_, &e.overlapped, &bytes, FALSE)) e.busy = false;
      if (e.busy && GetLastError() != ERROR_IO_INCOMPLETE) e.busy = false;
    }
    const bool records = options_.prepare.captureEnabled != 0;
    size_t ended = 0;
    // Every WRITE is collected before any refill, so WriteNext can reuse the slots freed in this
    // same pass.
    for (auto& w : writes_) ended += Collect(*w, false) ? 1 : 0;
    // Render-only: each WRITE the driver took makes room for the next.
    if (!records && streaming_ && report_.writeErrors.empty())
      for (; ended != 0; --ended) WriteNext();
    if (Collect(read_, true) && streaming_ && report_.readErrors.empty()) {
      WriteNext();
      Issue(read_, true);
    }
    return 0;
  });
  // This check runs outside the process scope, since RestartIfAborted makes its own controls
  // through the runner.
  if (options_.restartAfterAbort && streaming_ && (!report_.readErrors.empty() || !report_.writeErrors.empty()))
    RestartIfAborted();
}

void IsoChannelClient::RestartIfAborted() {
  ChannelCall call;
  // Not aborted, or the query failed: the errors stay, so refilling stays stopped.
  if (QueryU32(IOCTL_ISO_GET_ABORTED, &call) == 0 || !call.ok) return;
  report_.readErrors.clear();
  report_.writeErrors.clear();
  ++report_.restarts;
  Control(IOCTL_ISO_STOP);
  // The stop completed what was still queued: collected, those end here too.
  AsProcess([&] {
    for (auto& w : writes_) Collect(*w, false);
    Collect(read_, true);
    return 0;
  });
  // Collecting the stopped requests logged their errors; they are cleared again so that Pump
  // refills once more after the restart.
  report_.readErrors.clear();
  report_.writeErrors.clear();
  // A failed restart ends streaming, so later Pumps neither refill nor try to restart again.
  if (!Start().ok) streaming_ = false;
}

ChannelCall IsoChannelClient::Stop() {
  // Cleared before STOP, so the Pump that collects the stopped requests queues nothing new.
  streaming_ = false;
  const ChannelCall c = Control(IOCTL_ISO_STOP);
  Pump();
  return c;
}

void IsoChannelClient::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  if (streaming_) Stop();
  if (prepared_) Control(IOCTL_ISO_UNPREPARE);
  if (acquired_) Control(IOCTL_ISO_RELEASE);
  run_([&] {
    platform::win32::ProcessScope scope(process_);
    CloseHandle(handle_);
  });
  handle_ = INVALID_HANDLE_VALUE;
}

void IsoChannelClient::Kill() {
  run_([&] { process_->Terminate(1); });
  // The handle is dropped without CloseHandle; the ended process takes it, and the destructor sees
  // the handle as gone.
  handle_ = INVALID_HANDLE_VALUE;
}

size_t IsoChannelClient::Outstanding() const {
  size_t n = read_.busy ? 1 : 0;
  for (const auto& w : writes_) n += w->busy ? 1 : 0;
  for (const Slot& e : empty_) n += e.busy ? 1 : 0;
  return n;
}

}  // namespace sim::hosts
