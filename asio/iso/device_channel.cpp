/*
 * Talks to the isochronous driver's private channel through one overlapped handle. Control
 * requests share a single OVERLAPPED under the lock, so they are serialized across threads. open
 * runs the capability queries, and applyRate turns the current rate's format record into channel
 * counts and a sample width. prepare sizes two input and two output halves for those counts and
 * sends the driver the stream layout. The stream thread reads, writes and waits on the halves, and
 * waitHalvesIdle waits out every issued transfer. Channel names and latencies come from the
 * known-model table when the instance id matches one, and otherwise from the description and fixed
 * formulas.
 */
#include "asio/iso/device_channel.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "asio/devinfo/known_models.h"
#include "platform/trace/debug_print.h"

namespace {

// Keeps the latest failure in the half for takeWriteError to collect; a zero error leaves any
// earlier kept error in place.
void keepWriteError(StreamHalf& half, DWORD error) {
  // A cancelled write is the driver's own doing (stop or recovery), not a device failure.
  if (error != 0 && error != static_cast<DWORD>(ERROR_OPERATION_ABORTED)) half.completionError = error;
}

// A duplex write of the stream thread completes through this routine during that thread's alertable waits;
// the wait for the matching read paces the loop, so the routine only keeps a failure for the loop to find.
void onWriteCompletion(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  // The half is found by stepping back from its overlapped member; this holds because every
  // routine-completed write passes the overlapped of a StreamHalf.
  auto* half = reinterpret_cast<StreamHalf*>(reinterpret_cast<std::uint8_t*>(overlapped) -
                                             offsetof(StreamHalf, overlapped));
  half->bytesTransferred = bytes;
  keepWriteError(*half, error);
}

// At most capacity - 1 characters are copied and a terminator always follows; a null source gives
// an empty string.
void copyWide(WCHAR* target, std::size_t capacity, const WCHAR* source) {
  std::size_t n = 0;
  if (source != nullptr)
    for (; n + 1 < capacity && source[n] != 0; ++n) target[n] = source[n];
  target[n] = 0;
}

// Leading characters of this kind are stripped from the description before it is used to name a
// channel.
bool isPrefixChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == ' '; }

std::uint32_t outputLatencyWithoutModel(std::uint32_t rate, std::uint32_t frames) {
  // The result is truncated toward zero: at 48000 Hz and 256 frames, 48 * 6.132 + 256 = 550.336,
  // giving 550.
  return static_cast<std::uint32_t>(static_cast<double>(rate) / 1000.0 * 6.132 + frames);
}

// The kernel places duplex render data behind the capture timing by an offset that the prepare's percent
// moves from one capture transfer (`lowMs`) up to 16 ms, the bound its default transfer tuning gives. The
// fixed figure above holds the offset at its lower bound only: the rest is a delay the stream has.
std::uint32_t renderOffsetAboveLow(std::uint32_t rate, std::uint32_t lowMs, std::uint32_t percent) {
  constexpr std::uint64_t kHighMs = 16;
  // Percent is clamped to 100, so the offset never exceeds the full span up to kHighMs.
  if (percent > 100) percent = 100;
  if (lowMs >= kHighMs) return 0;
  // The arithmetic is done in 64-bit integers: 48000 Hz, lowMs 4 and percent 50 give 12 * 48000 /
  // 1000 = 576, then 288 frames.
  return static_cast<std::uint32_t>((kHighMs - lowMs) * rate / 1000 * percent / 100);
}

}  // namespace

// Writes up to limit characters plus a terminator, so out needs limit + 1 bytes; characters
// outside ASCII become '?'.
void narrowText(const WCHAR* text, char* out, std::size_t limit) {
  std::size_t n = 0;
  if (text != nullptr)
    for (; n < limit && text[n] != 0; ++n) out[n] = text[n] < 0x80 ? static_cast<char>(text[n]) : '?';
  out[n] = 0;
}

CAsioDeviceChannel::CAsioDeviceChannel() {
  InitializeCriticalSection(&lock);
  lockInitialised = true;
}

CAsioDeviceChannel::~CAsioDeviceChannel() {
  close();
  if (lockInitialised) DeleteCriticalSection(&lock);
}

int CAsioDeviceChannel::open(const WCHAR* path, const WCHAR* instanceIdText, const WCHAR* descriptionText) {
  // Reopening first drops any previous handle, event and halves.
  close();
  handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DbgPrint("orvane_asio_iso: open failed, error %lu\n", GetLastError());
    return 0;
  }
  controlOverlapped = OVERLAPPED{};
  // The event is manual-reset and starts signalled; every control request reuses it.
  controlOverlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  copyWide(instanceId, 260, instanceIdText);
  copyWide(description, 128, descriptionText);
  // Any failed capability query closes everything again, so a failed open leaves the object
  // unopened.
  if (controlOverlapped.hEvent == nullptr || !capabilitySequence()) {
    close();
    return 0;
  }
  // Channel counts and sample width come from the format record for the rate that was just read.
  applyRate();
  return 1;
}

int CAsioDeviceChannel::capabilitySequence() {
  std::uint32_t rate = 0;
  if (!getRate(&rate)) return 0;
  // A device that reports rate 0 is treated as running at 44100 Hz.
  sampleRate = rate == 0 ? 44100 : rate;
  if (!getRateRange(rateRange)) return 0;
  rates.clear();
  for (std::uint32_t candidate : kCandidateRates) {
    if (candidate < rateRange[0]) continue;
    // Candidates are taken in list order, and the first one above the range ends the scan.
    if (candidate > rateRange[1]) break;
    RateFormatRecord record{};
    // A rate without a format record is logged and left out; it does not fail the sequence.
    if (getRateFormat(candidate, &record))
      rates.push_back(record);
    else
      DbgPrint("orvane_asio_iso: no format for %u Hz\n", candidate);
  }
  std::uint32_t dsd = 0;
  if (!getDsdSupport(&dsd)) return 0;
  dsdSupported = dsd;
  // The latency query's result is the result of the whole sequence.
  return getLatencyMs(&latencyMs);
}

void CAsioDeviceChannel::close() {
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  if (controlOverlapped.hEvent != nullptr) {
    CloseHandle(controlOverlapped.hEvent);
    controlOverlapped.hEvent = nullptr;
  }
  // Channel counts are zeroed along with the halves, so a prepare after close allocates nothing
  // until open sets the counts again.
  freeHalves();
  inputChannels = outputChannels = 0;
}

BOOL CAsioDeviceChannel::control(DWORD code, void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                                 DWORD* returned) {
  // The lock guards controlOverlapped, which every control request shares.
  EnterCriticalSection(&lock);
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(handle, code, input, inputBytes, output, outputBytes, &bytes, &controlOverlapped);
  // Only a request that DeviceIoControl reports as successful gets here, and the wait then fetches
  // its byte count.
  if (ok) ok = GetOverlappedResult(handle, &controlOverlapped, &bytes, TRUE);
  if (!ok) DbgPrint("orvane_asio_iso: control 0x%lx failed, error %lu\n", code, GetLastError());
  LeaveCriticalSection(&lock);
  if (returned != nullptr) *returned = ok ? bytes : 0;
  return ok;
}

int CAsioDeviceChannel::simpleControl(DWORD code) {
  return control(code, nullptr, 0, nullptr, 0, nullptr) ? 1 : 0;
}

int CAsioDeviceChannel::u32Query(DWORD code, std::uint32_t* value) {
  std::uint32_t answer = 0;
  DWORD bytes = 0;
  // The answer counts only when exactly four bytes come back; value is left untouched otherwise.
  if (!control(code, nullptr, 0, &answer, sizeof answer, &bytes) || bytes != sizeof answer) return 0;
  *value = answer;
  return 1;
}

int CAsioDeviceChannel::acquire() { return simpleControl(IOCTL_ISO_ACQUIRE); }
int CAsioDeviceChannel::release() { return simpleControl(IOCTL_ISO_RELEASE); }
int CAsioDeviceChannel::ping() { return simpleControl(IOCTL_ISO_NOOP); }
int CAsioDeviceChannel::start() { return simpleControl(IOCTL_ISO_START); }
int CAsioDeviceChannel::stop() { return simpleControl(IOCTL_ISO_STOP); }
int CAsioDeviceChannel::setRingReady() { return simpleControl(IOCTL_ISO_SET_RING_READY); }

int CAsioDeviceChannel::prepare(std::uint32_t frames, std::uint32_t bytesPerSample, std::uint32_t capture,
                                std::uint32_t playback, std::uint32_t percent, std::uint16_t format) {
  // The format is stored even when prepare then fails.
  sampleFormat = format;
  // Halves are sized from the channel counts of the applied rate, so a rate must be in effect
  // before prepare.
  if (!setUpHalves(frames, bytesPerSample, capture, playback)) {
    freeHalves();
    return 0;
  }
  PrepareRecord record{frames, capture, playback, percent, format};
  if (!control(IOCTL_ISO_PREPARE, &record, sizeof record, nullptr, 0, nullptr)) {
    freeHalves();
    return 0;
  }
  // Set only after the driver accepted the layout; it chooses the duplex paths in writeHalf and
  // waitHalf.
  captureEnabled = capture;
  return 1;
}

int CAsioDeviceChannel::unprepare() {
  const int result = simpleControl(IOCTL_ISO_UNPREPARE);
  // The buffers are freed even when the driver refused, so a failed unprepare still leaves no
  // halves.
  freeHalves();
  return result;
}

int CAsioDeviceChannel::setRate(std::uint32_t rate) {
  if (!control(IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0, nullptr)) return 0;
  // The stored rate changes only once the driver has accepted it; a rate with no format record
  // leaves zero channels.
  sampleRate = rate;
  applyRate();
  return 1;
}

int CAsioDeviceChannel::getRate(std::uint32_t* rate) { return u32Query(IOCTL_ISO_GET_SAMPLE_RATE, rate); }

int CAsioDeviceChannel::getRateRange(std::uint32_t range[2]) {
  std::uint32_t answer[2] = {};
  DWORD bytes = 0;
  // Both bounds must come back; range keeps its old contents otherwise.
  if (!control(IOCTL_ISO_GET_RATE_RANGE, nullptr, 0, answer, sizeof answer, &bytes) || bytes != sizeof answer)
    return 0;
  range[0] = answer[0];
  range[1] = answer[1];
  return 1;
}

int CAsioDeviceChannel::getRateFormat(std::uint32_t rate, RateFormatRecord* record) {
  RateFormatRecord r{};
  r.sampleRate = rate;
  DWORD bytes = 0;
  // One record travels in and out: the rate goes in, and the driver fills in the rest.
  if (!control(IOCTL_ISO_GET_RATE_FORMAT, &r, sizeof r, &r, sizeof r, &bytes) || bytes != sizeof r) return 0;
  *record = r;
  return 1;
}

int CAsioDeviceChannel::getDsdSupport(std::uint32_t* supported) {
  // A failed query also reports 0, meaning no DSD.
  if (u32Query(IOCTL_ISO_GET_DSD_SUPPORT, supported)) return 1;
  *supported = 0;
  return 0;
}

int CAsioDeviceChannel::getLatencyMs(std::uint32_t* ms) {
  std::uint32_t answer = 0;
  // No byte count is checked here, unlike u32Query: any successful answer counts, and it is 0 when
  // the driver wrote nothing.
  if (!control(IOCTL_ISO_GET_LATENCY_MS, nullptr, 0, &answer, sizeof answer, nullptr)) return 0;
  *ms = answer;
  return 1;
}

int CAsioDeviceChannel::getAborted(std::uint32_t* aborted) {
  return u32Query(IOCTL_ISO_GET_ABORTED, aborted);
}
int CAsioDeviceChannel::getPosition(std::uint32_t* frames) {
  return u32Query(IOCTL_ISO_GET_POSITION, frames);
}

int CAsioDeviceChannel::alignPosition(std::uint32_t frames) {
  return control(IOCTL_ISO_ALIGN_POSITION, &frames, sizeof frames, nullptr, 0, nullptr) ? 1 : 0;
}

void CAsioDeviceChannel::applyRate() {
  // The first record for the stored rate wins.
  for (const RateFormatRecord& r : rates) {
    if (r.sampleRate != sampleRate) continue;
    inputChannels = static_cast<std::uint16_t>(r.captureChannels);
    outputChannels = static_cast<std::uint16_t>(r.playbackChannels);
    // Duplex uses the smaller width of the two directions, so capture at 24 and playback at 32
    // bits give 24; with both counts 0, the width keeps its old value.
    if (inputChannels > 0 && outputChannels > 0)
      bitsPerSample = r.captureBits < r.playbackBits ? r.captureBits : r.playbackBits;
    else if (inputChannels > 0)
      bitsPerSample = r.captureBits;
    else if (outputChannels > 0)
      bitsPerSample = r.playbackBits;
    return;
  }
  // With no record for the rate there are no channels, so prepare allocates nothing.
  inputChannels = outputChannels = 0;
}

bool CAsioDeviceChannel::setUpHalves(std::uint32_t frames, std::uint32_t bytesPerSample,
                                     std::uint32_t capture, std::uint32_t playback) {
  freeHalves();
  auto allocate = [&](StreamHalf& half, std::uint32_t channels) {
    if (channels == 0) return true;
    // The size is formed in 64 bits and must fit the 32-bit transfer length: 256 frames of 8
    // channels at 4 bytes give 8192.
    const std::uint64_t bytes = std::uint64_t{frames} * channels * bytesPerSample;
    if (bytes == 0 || bytes > 0xFFFFFFFFu) return false;
    half.buffer = new (std::nothrow) std::uint8_t[bytes];
    if (half.buffer == nullptr) return false;
    half.bytes = static_cast<std::uint32_t>(bytes);
    // New buffers start filled with the idle byte.
    std::memset(half.buffer, idleByte(), bytes);
    return true;
  };
  // Any failure returns at once and leaves the halves built so far for the caller to free.
  for (std::uint32_t i = 0; i < 2; ++i)
    if (!allocate(inputHalves[i], inputChannels) || !allocate(outputHalves[i], outputChannels)) return false;
  // Reads, or output-only writes, complete through their events, which the stream thread waits for. A
  // duplex output half's event serves only writes from other threads: its overlapped names no event
  // until one of those is issued.
  auto createEvent = [](StreamHalf& half, bool named) {
    half.event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (named) half.overlapped.hEvent = half.event;
    return half.event != nullptr;
  };
  for (std::uint32_t i = 0; i < 2; ++i) {
    if (capture && !createEvent(inputHalves[i], true)) return false;
    // An output half gets an event in any prepared stream with output channels, but only in
    // output-only mode does its overlapped name that event at once.
    if ((capture || playback) && outputChannels > 0 && !createEvent(outputHalves[i], !capture)) return false;
  }
  return true;
}

void CAsioDeviceChannel::freeHalves() {
  for (StreamHalf* halves : {inputHalves, outputHalves})
    for (std::uint32_t i = 0; i < 2; ++i) {
      // Resetting each half to its default clears issued, the byte counts and any kept error
      // together.
      delete[] halves[i].buffer;
      if (halves[i].event != nullptr) CloseHandle(halves[i].event);
      halves[i] = StreamHalf{};
    }
}

BOOL CAsioDeviceChannel::readHalf(std::uint32_t i) {
  StreamHalf& half = inputHalves[i];
  DWORD bytes = 0;
  // issued also becomes true for a pending read; bytesTransferred is filled only when the read
  // completed at once.
  const BOOL ok = ReadFile(handle, half.buffer, half.bytes, &bytes, &half.overlapped);
  if (ok) half.bytesTransferred = bytes;
  half.issued = ok || GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING);
  return ok;
}

BOOL CAsioDeviceChannel::writeHalf(std::uint32_t i, bool onStreamThread) {
  StreamHalf& half = outputHalves[i];
  // On the stream thread in duplex mode the write goes through the completion routine, which runs
  // only during an alertable wait such as waitHalf's.
  if (captureEnabled && onStreamThread) {
    half.overlapped.hEvent = nullptr;
    const BOOL ok = WriteFileEx(handle, half.buffer, half.bytes, &half.overlapped, &onWriteCompletion);
    half.issued = ok != FALSE;
    return ok;
  }
  DWORD bytes = 0;
  // A duplex write through the event has no routine to report its failure: the stream learns it as from
  // one, when the half is written again or at once.
  if (captureEnabled && half.issued && half.overlapped.hEvent != nullptr &&
      HasOverlappedIoCompleted(&half.overlapped) && !GetOverlappedResult(handle, &half.overlapped, &bytes, FALSE))
    keepWriteError(half, GetLastError());
  // From here on the half's own event signals this write, for waitHalf or waitHalvesIdle to see.
  half.overlapped.hEvent = half.event;
  const BOOL ok = WriteFile(handle, half.buffer, half.bytes, &bytes, &half.overlapped);
  const DWORD error = ok ? 0 : GetLastError();
  if (ok) half.bytesTransferred = bytes;
  half.issued = ok || error == static_cast<DWORD>(ERROR_IO_PENDING);
  if (captureEnabled && !half.issued) keepWriteError(half, error);
  // The write's error is put back for the caller, after the calls above.
  SetLastError(error);
  return ok;
}

int CAsioDeviceChannel::waitHalf(std::uint32_t i, HANDLE quitEvent) {
  // Duplex streams are paced by the capture half, and output-only streams by the output half.
  StreamHalf& half = captureEnabled ? inputHalves[i] : outputHalves[i];
  // A half with no event cannot be waited on, so the result is -1.
  if (half.overlapped.hEvent == nullptr) return -1;
  HANDLE waits[2] = {quitEvent, half.overlapped.hEvent};
  // The wait is alertable, so pending write routines run inside it; quit comes first in the array,
  // so it wins when both objects are signalled.
  const DWORD w = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
  if (w == WAIT_OBJECT_0) return 1;
  // The wait returned because a completion routine ran, not because the half finished.
  if (w == WAIT_IO_COMPLETION) return kWaitCompletionRan;
  if (w != WAIT_OBJECT_0 + 1) return -1;
  DWORD bytes = 0;
  if (!GetOverlappedResult(handle, &half.overlapped, &bytes, TRUE)) return -1;
  half.bytesTransferred = bytes;
  // 0 means the half finished and its byte count is stored.
  return 0;
}

void CAsioDeviceChannel::waitHalvesIdle() {
  for (StreamHalf* halves : {inputHalves, outputHalves})
    for (std::uint32_t i = 0; i < 2; ++i) {
      OVERLAPPED& overlapped = halves[i].overlapped;
      // The result is the failure that led here, or no longer of use. A write that completes through its
      // routine has no event: the handle's own signal wakes the wait at every completion, so it is checked
      // again until its own has come.
      DWORD bytes = 0;
      // ERROR_IO_INCOMPLETE keeps the loop going; any other failure gives up on that half, which
      // is still marked idle.
      while (halves[i].issued && !HasOverlappedIoCompleted(&overlapped))
        if (!GetOverlappedResult(handle, &overlapped, &bytes, TRUE) &&
            GetLastError() != static_cast<DWORD>(ERROR_IO_INCOMPLETE))
          break;
      halves[i].issued = false;
    }
}

void CAsioDeviceChannel::fillSilence() {
  for (StreamHalf* halves : {inputHalves, outputHalves})
    for (std::uint32_t i = 0; i < 2; ++i)
      if (halves[i].buffer != nullptr) std::memset(halves[i].buffer, idleByte(), halves[i].bytes);
}

DWORD CAsioDeviceChannel::takeWriteError() {
  DWORD error = 0;
  // Both output halves are drained: when both hold an error, half 1's is returned and both are
  // cleared.
  for (StreamHalf& half : outputHalves)
    if (half.completionError != 0) {
      error = half.completionError;
      half.completionError = 0;
    }
  return error;
}

BOOL CAsioDeviceChannel::getPowerState(BOOL* on) { return GetDevicePowerState(handle, on); }
// Cancels only the I/O that the calling thread has pending on the handle.
BOOL CAsioDeviceChannel::cancelIo() { return CancelIo(handle); }
// Cancels the I/O pending on the handle from every thread.
BOOL CAsioDeviceChannel::cancelIoEveryThread() { return CancelIoEx(handle, nullptr); }

void CAsioDeviceChannel::getChannelName(bool isInput, std::uint32_t index, char* name) const {
  // An index at or past the current channel count throws before any lookup.
  if (index >= (isInput ? inputChannels : outputChannels)) throw std::out_of_range("channel index");
  if (name == nullptr) throw std::invalid_argument("channel name buffer");
  const KnownModelEntry* model = lookupKnownModel(instanceId);
  if (model != nullptr) {
    const std::uint32_t count = isInput ? model->inputNameCount : model->outputNameCount;
    // A model with fewer names than channels falls back to the generated name for the remaining
    // channels.
    if (index < count) {
      narrowText((isInput ? model->inputNames : model->outputNames)[index], name, 31);
      return;
    }
  }
  char text[32];
  narrowText(description, text, 31);
  // Leading digits, hyphens and spaces are skipped; a description made only of those is kept
  // whole.
  const char* rest = text;
  while (*rest != 0 && isPrefixChar(*rest)) ++rest;
  if (*rest == 0) rest = text;
  char cut[32];
  std::snprintf(cut, sizeof cut, "%s", rest);
  // Texts of 25 or more characters keep their first 21 and end in "...", so a 30-character
  // description becomes 24 characters.
  if (std::strlen(cut) >= 25) std::snprintf(cut + 21, sizeof cut - 21, "...");
  // The direction and number always fit: the text gives way to them.
  char suffix[24];
  const int suffixLength =
      std::snprintf(suffix, sizeof suffix, " %s %02u", isInput ? "In" : "Out", index + 1);
  const int room = 31 - suffixLength;
  // The suffix " In 01" is 6 characters, which leaves 25 for the text: "12 Studio Interface" at
  // input index 0 becomes "Studio Interface In 01".
  std::snprintf(name, 32, "%.*s%s", room > 0 ? room : 0, cut, suffix);
}

int CAsioDeviceChannel::getLatencies(std::uint32_t frames, std::uint32_t* inputOut, std::uint32_t* outputOut,
                                     std::uint32_t percent) const {
  const KnownModelEntry* model = lookupKnownModel(instanceId);
  // The formula path serves devices without a model entry and modelled devices without capture; a
  // modelled device with neither direction reports failure.
  if (model == nullptr || inputChannels == 0) {
    if (model != nullptr && outputChannels == 0) return 0;
    *inputOut = inputChannels > 0 ? frames : 0;
    // Only a duplex stream's render data follows the capture timing at the offset.
    const std::uint32_t offset = inputChannels > 0 ? renderOffsetAboveLow(sampleRate, latencyMs, percent) : 0;
    *outputOut = outputChannels > 0 ? outputLatencyWithoutModel(sampleRate, frames) + offset : 0;
    return 1;
  }
  // The row for the current rate interpolates output latency linearly between its two frame sizes,
  // less the input latency. At 48000 Hz, 256 frames and 2 ms, input is 256 + 24 + 96 = 376, and
  // output is 192 * 4670 / 1984 + 366 - 376 = 451 + 366 - 376 = 441.
  for (std::uint32_t r = 0; r < model->latencyRowCount; ++r) {
    const KnownModelLatencyRow& row = model->latencyRows[r];
    if (row.rate != sampleRate) continue;
    // Input latency adds the row's extra frames and the driver's milliseconds converted to frames.
    const std::uint32_t input = frames + row.inputExtra + latencyMs * sampleRate / 1000;
    *inputOut = input;
    *outputOut = outputChannels > 0
                     ? (frames - row.frames1) * (row.output2 - row.output1) / (row.frames2 - row.frames1) +
                           row.output1 - input
                     : 0;
    return 1;
  }
  // With no row for the current rate the result is 0, and neither output is written.
  return 0;
}
