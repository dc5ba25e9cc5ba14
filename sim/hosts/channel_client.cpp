/*
 * Lists the private channels of present audio devices through SetupAPI, and runs ChannelClient,
 * which makes the bulk driver's Win32 calls from its own simulated process. Every call is made
 * inside a ProcessScope of that process, and I/O controls that may block also go through the
 * owner's TimeRunner so the clock keeps moving while they wait. After Open, Reserve,
 * SetBufferFrames and Start, BeginStreaming pends the transfer-count request and queues two READ
 * halves and the first WRITEs. Pump then polls completions without waiting, answering each READ in
 * queue order with a WRITE and queuing it again. Stop clears the streaming flag so later
 * completions are only collected, not requeued.
 */
#include "sim/hosts/channel_client.h"

#include <cstring>

#include "include/wave_subdevice.h"
#include "platform/ks/ksmedia.h"
#include "platform/setupapi/setupapi.h"

namespace sim::hosts {

namespace {

// GetLastError is read only on failure, so a successful call always reports ERROR_SUCCESS.
ChannelCall Result(BOOL ok, DWORD bytes) { return {ok, ok ? ERROR_SUCCESS : GetLastError(), bytes}; }

}  // namespace

namespace {

std::u16string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  DWORD size = 0;
  // A first call with no buffer only reports the size the property needs.
  SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, nullptr, 0, &size);
  // One extra zeroed WCHAR keeps the string terminated even when the stored value has no
  // terminator.
  std::vector<BYTE> value(size + sizeof(WCHAR), 0);
  // A size of zero means the device has no such property, and an empty string is returned.
  if (size == 0 ||
      !SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, value.data(), size, nullptr))
    return {};
  return reinterpret_cast<const char16_t*>(value.data());
}

}  // namespace

std::vector<ListedChannel> ListChannels() {
  std::vector<ListedChannel> out;
  HDEVINFO set =
      SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &data); ++i) {
    // The detail structure has a fixed buffer, and cbSize names the structure, not the buffer; if
    // the path does not fit, the detail call fails and that interface is skipped.
    std::vector<BYTE> buffer(528);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                          &device))
      continue;
    std::u16string path = reinterpret_cast<const char16_t*>(detail->DevicePath);
    // Only ASCII letters are upper-cased: 'a' (0x61) minus 32 gives 'A' (0x41).
    for (auto& c : path) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // Everything from the backslash before the reference string on is cut off, so any rate suffix
    // after it goes too.
    const size_t cut = path.find(u"\\" WAVE_SUBDEVICE_REFERENCE);
    if (cut == std::u16string::npos) continue;
    out.push_back({path.substr(0, cut) + u"\\asio", DeviceProperty(set, &device, SPDRP_SERVICE),
                   DeviceProperty(set, &device, SPDRP_DEVICEDESC)});
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

ChannelClient::ChannelClient(std::u16string channelPath, TimeRunner runWhileTimeMoves,
                             ChannelClientOptions options)
    : path_(std::move(channelPath)),
      run_(std::move(runWhileTimeMoves)),
      options_(options),
      process_(platform::win32::Process::Create({})) {
  // Each half holds bufferFrames client frames; WRITE slots get writeExtraBytes more so their
  // lengths need not be whole frames.
  const size_t half = size_t{options_.bufferFrames} * kClientFrameBytes;
  for (Slot* s : {&reads_[0], &reads_[1]}) s->data.assign(half, 0);
  for (Slot& s : writes_) s.data.assign(half + options_.writeExtraBytes, 0);
}

ChannelClient::~ChannelClient() {
  // If handles are still open, the process is killed as in a crash; otherwise it ends normally.
  if (process_->Ended()) return;
  if (handle_ != INVALID_HANDLE_VALUE)
    Kill();
  else
    process_->Terminate(0);  // nothing left that needs the device
}

ChannelCall ChannelClient::Open() {
  return AsProcess([&] {
    handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path_.c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr);
    return ChannelCall{handle_ != INVALID_HANDLE_VALUE, GetLastError(), 0};
  });
}

ChannelCall OverlappedControl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out,
                              ULONG outLength) {
  OVERLAPPED overlapped{};
  // The event is manual-reset and starts unsignalled, so GetOverlappedResult can wait on it.
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  BOOL ok =
      DeviceIoControl(handle, code, const_cast<void*>(in), inLength, out, outLength, &bytes, &overlapped);
  // A pending request is waited for here, which is why Control runs this through the TimeRunner.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
  const ChannelCall result = Result(ok, bytes);
  CloseHandle(overlapped.hEvent);
  return result;
}

ChannelCall ChannelClient::Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  ChannelCall result;
  run_([&] {
    // The scope makes the control count as the client process's call while the clock runner
    // executes it.
    platform::win32::ProcessScope scope(process_);
    result = OverlappedControl(handle_, code, in, inLength, out, outLength);
  });
  return result;
}

ChannelCall ChannelClient::Reserve() {
  return Control(IOCTL_BLK_RESERVE_STREAMS, &options_.reservation, sizeof options_.reservation);
}

ChannelCall ChannelClient::Release() {
  ChannelCall result = Control(IOCTL_BLK_RELEASE_STREAMS);
  if (options_.releaseTwice) result = Control(IOCTL_BLK_RELEASE_STREAMS);
  return result;
}

ChannelCall ChannelClient::SetBufferFrames() {
  ULONG frames = options_.bufferFrames;
  return Control(IOCTL_BLK_SET_BUFFER_FRAMES, &frames, sizeof frames);
}

ChannelCall ChannelClient::Start() {
  ChannelCall result = Control(IOCTL_BLK_START);
  if (options_.startTwice) result = Control(IOCTL_BLK_START);
  return result;
}

ChannelCall ChannelClient::Stop() {
  // Clearing the flag before the STOP makes Pump collect what the stop completes instead of
  // queuing it again.
  streaming_ = false;  // what completes from here on is collected, not queued again
  return Control(IOCTL_BLK_STOP);
}

bool ChannelClient::BeginStreaming() {
  return AsProcess([&] {
    // counter_ is the request's output buffer; it stays pending while streaming, so it must
    // outlive the request.
    counterSlot_.overlapped = OVERLAPPED{};
    counterSlot_.busy = true;
    BOOL ok = DeviceIoControl(handle_, IOCTL_BLK_WAIT_TRANSFER_COUNT, nullptr, 0, &counter_, sizeof counter_,
                              nullptr, &counterSlot_.overlapped);
    // If the request fails at once, nothing else is queued, and the error is kept as the counter's
    // result.
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      counterSlot_.busy = false;
      report_.counterDone = true;
      report_.counterError = GetLastError();
      return false;
    }
    streaming_ = true;
    if (options_.writes)
      for (Slot& w : writes_) IssueWrite(w);
    for (Slot& r : reads_) IssueRead(r);
    return true;
  });
}

void ChannelClient::IssueRead(Slot& slot) {
  slot.overlapped = OVERLAPPED{};
  slot.busy = true;
  if (!ReadFile(handle_, slot.data.data(), static_cast<DWORD>(slot.data.size()), nullptr, &slot.overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    slot.busy = false;
    report_.readErrors.push_back(GetLastError());
  }
}

// A deque's emplace_back does not move existing elements, so OVERLAPPEDs still pending in other
// slots keep their addresses.
ChannelClient::Slot& ChannelClient::FreeWriteSlot() {
  for (Slot& w : writes_)
    if (!w.busy) return w;
  Slot& added = writes_.emplace_back();
  added.data.assign(writes_.front().data.size(), 0);
  return added;
}

void ChannelClient::IssueWrite(Slot& slot) {
  slot.overlapped = OVERLAPPED{};
  slot.busy = true;
  if (!WriteFile(handle_, slot.data.data(), static_cast<DWORD>(slot.data.size()), nullptr,
                 &slot.overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    slot.busy = false;
    report_.writeErrors.push_back(GetLastError());
  }
}

// Takes the result of `slot`'s request when it has completed.
void ChannelClient::Collect(Slot& slot, bool read) {
  DWORD bytes = 0;
  BOOL ok = GetOverlappedResult(handle_, &slot.overlapped, &bytes, FALSE);
  // ERROR_IO_INCOMPLETE means the request is still pending, so the slot stays busy and nothing is
  // recorded.
  if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
  slot.busy = false;
  if (!ok) {
    (read ? report_.readErrors : report_.writeErrors).push_back(GetLastError());
    return;
  }
  if (!read) {
    ++report_.writesDone;
    return;
  }
  ++report_.readsDone;
  // Only whole frames are read, and the first four bytes of each are kept: for 3 frames plus 2
  // bytes, three samples are stored.
  for (DWORD f = 0; f + kClientFrameBytes <= bytes; f += kClientFrameBytes) {
    std::int32_t sample;
    std::memcpy(&sample, slot.data.data() + f, sizeof sample);
    report_.captured.push_back(sample);
  }
}

void ChannelClient::Pump() {
  if (handle_ == INVALID_HANDLE_VALUE || process_->Ended()) return;
  AsProcess([&] {
    // HasOverlappedIoCompleted only looks at the OVERLAPPED, so no call waits; GetOverlappedResult
    // with FALSE then just reads the outcome.
    if (counterSlot_.busy && HasOverlappedIoCompleted(&counterSlot_.overlapped)) {
      DWORD bytes;
      counterSlot_.busy = false;
      report_.counterDone = true;
      report_.counterError = GetOverlappedResult(handle_, &counterSlot_.overlapped, &bytes, FALSE)
                                 ? ERROR_SUCCESS
                                 : GetLastError();
    }
    for (Slot& w : writes_)
      if (w.busy) Collect(w, false);
    // Without capture reserved, no READ paces the client: each WRITE slot that is free again is
    // refilled and reissued, and each one counts as a half. This stops after the first WRITE
    // error.
    if (streaming_ && options_.writes && options_.reservation.capture == 0 && report_.writeErrors.empty())
      for (Slot& w : writes_) {
        if (w.busy) continue;
        if (fillOutput) fillOutput(halves_, &w.data);
        ++halves_;
        IssueWrite(w);
      }
    if (!streaming_) {
      // In the order they were queued, as while streaming: the older half's frames come first.
      for (size_t k = 0; k < 2; ++k)
        if (Slot& r = reads_[(halves_ + k) % 2]; r.busy) Collect(r, true);
      // Both branches return 0 so the lambda has one return type for AsProcess.
      return 0;
    }
    // Halves complete in the order they were queued: serve them in that order.
    for (;;) {
      // The oldest queued half is reads_[halves_ % 2]. For example, with halves_ = 0, slot 0
      // completes, half 0 is written, halves_ becomes 1, slot 0 is requeued, and slot 1 is checked
      // next.
      Slot& read = reads_[halves_ % 2];
      if (!read.busy) break;
      Collect(read, true);
      // Collect keeps the slot busy while its READ is still incomplete, so the loop stops here.
      if (read.busy) break;
      if (!report_.readErrors.empty()) break;  // the stream has ended for this client
      if (options_.writes) {
        Slot& write = FreeWriteSlot();
        if (fillOutput) fillOutput(halves_, &write.data);
        IssueWrite(write);
      }
      ++halves_;
      IssueRead(read);
    }
    return 0;
  });
}

void ChannelClient::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  if (!options_.closeWithoutStop) Stop();
  // The pump after the stop collects what the stop completed before the release and the close.
  Pump();
  Release();
  // Closing may wait for the device's pending requests, so it runs while the clock moves.
  run_([&] {
    platform::win32::ProcessScope scope(process_);
    CloseHandle(handle_);
  });
  handle_ = INVALID_HANDLE_VALUE;
}

void ChannelClient::Kill() {
  run_([&] { process_->Terminate(1); });
  // The handle is only forgotten, not closed: the process's end is left to deal with it.
  handle_ = INVALID_HANDLE_VALUE;
}

size_t ChannelClient::Outstanding() const {
  // Requests count as outstanding until their completion has been collected, not just until the
  // device finishes them.
  size_t n = counterSlot_.busy ? 1 : 0;
  for (const Slot* s : {&reads_[0], &reads_[1]}) n += s->busy ? 1 : 0;
  for (const Slot& s : writes_) n += s.busy ? 1 : 0;
  return n;
}

ChannelClientReport ChannelClient::Report() const {
  ChannelClientReport r = report_;
  // The driver writes counter_ asynchronously, so it is read with an acquire load rather than
  // copied with report_.
  r.counter = __atomic_load_n(&counter_, __ATOMIC_ACQUIRE);
  return r;
}

}  // namespace sim::hosts
