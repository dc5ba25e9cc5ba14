/*
 * Implements the helpers the private-channel fuzzers share. Handles opens each "\asio" handle on
 * first use and keeps every request in requests_, with a done flag set by its completion callback.
 * Close and the destructor wait on those flags before closing, so a request's buffers outlive the
 * driver's use of them. Every wait polls through AwaitOrTrap, which turns a request that never
 * completes into a trap. CheckPoolGrowth compares the driver's per-(tag, size) block counts with a
 * baseline that it keeps up to date.
 */
#include "fuzz/channel_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "include/device_io_control.h"
#include "platform/km/pool.h"

namespace channel_fuzz {

namespace io = platform::km::io;

void AwaitOrTrap(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 200 µs and traps once the deadline has passed with the condition still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Example: 0x12345678 gives the bytes 78 56 34 12.
std::vector<std::uint8_t> Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

namespace {

// A buffer length from one byte: itself below 0xF8; above, 256 bytes to 32 KiB, odd for odd bytes, well past
// every record the channels take or give.
ULONG LengthOf(std::uint8_t b) { return b < 0xF8 ? b : (0x100u << (b & 7)) + (b & 1); }

}  // namespace

ControlOp ReadControl(Input& in, std::span<const ULONG> codes) {
  const std::uint8_t selector = in.Byte();
  // With 21 codes, selectors 0 to 83 pick codes[selector % 21], so each code has four selectors.
  // Selector 200 builds function 0x848 with method 0. An empty `codes` sends every selector to the
  // raw branch, which avoids a modulo by zero.
  const ULONG code = selector < 4 * codes.size() ? codes[selector % codes.size()]
                                                 : DeviceControlCode(0x800 + (selector & 0x7F), selector & 3);
  const ULONG inLength = LengthOf(in.Byte());
  const ULONG outLength = LengthOf(in.Byte());
  // The input bytes are read after both lengths; past the end of the input, Byte yields 0.
  std::vector<std::uint8_t> input(inLength);
  for (auto& b : input) b = in.Byte();
  return {code, std::move(input), outLength};
}

Handles::~Handles() {
  // Both handles are closed first, then the destructor waits for every request, including those of
  // handles that were closed earlier.
  for (int h = 0; h < 2; ++h) Close(h);
  Await([&] {
    for (auto& r : requests_)
      if (!r->done) return false;
    return true;
  });
}

PFILE_OBJECT Handles::File(int h) {
  // A failed create leaves the slot null, so the next use of the handle tries again.
  if (!files_[h] && !NT_SUCCESS(io::SendCreate(pdo_, u"\\asio", &files_[h]))) files_[h] = nullptr;
  return files_[h];
}

Request* Handles::NewRequest(PFILE_OBJECT file) {
  // Each Request is kept behind a unique_ptr for the lifetime of the Handles, so the pointer the
  // completion lambda holds stays valid when the vector grows.
  requests_.push_back(std::make_unique<Request>());
  requests_.back()->file = file;
  return requests_.back().get();
}

Request* Handles::Send(int h, ULONG code, std::vector<std::uint8_t> input, ULONG outLength) {
  PFILE_OBJECT f = File(h);
  if (!f) return nullptr;
  Request* r = NewRequest(f);
  r->buffer = std::move(input);
  r->output.assign(outLength, 0xCC);
  // The driver is given the Request's own vectors, which stay alive until done is set.
  io::SendDeviceIoControl(f, code, r->buffer.data(), static_cast<ULONG>(r->buffer.size()), r->output.data(),
                          outLength, [r](const io::Completion&) { r->done = true; });
  return r;
}

void Handles::Read(int h, std::uint16_t length) {
  PFILE_OBJECT f = File(h);
  if (!f) return;
  Request* r = NewRequest(f);
  r->buffer.assign(length, 0xEE);
  io::SendRead(f, r->buffer.data(), length, 0, [r](const io::Completion&) { r->done = true; });
}

void Handles::Write(int h, std::uint16_t length, std::uint8_t fill) {
  PFILE_OBJECT f = File(h);
  if (!f) return;
  Request* r = NewRequest(f);
  r->buffer.assign(length, fill);
  io::SendWrite(f, r->buffer.data(), length, 0, [r](const io::Completion&) { r->done = true; });
}

void Handles::Cancel(int h) {
  if (files_[h]) io::CancelFileRequests(files_[h]);
}

void Handles::Close(int h) {
  PFILE_OBJECT f = files_[h];
  if (!f) return;
  // The slot is cleared first, so a later use of the handle opens a fresh file.
  files_[h] = nullptr;
  io::SendCleanup(f);
  // Only this file's requests are awaited before the close is sent.
  Await([&] {
    for (auto& r : requests_)
      if (r->file == f && !r->done) return false;
    return true;
  });
  io::SendClose(f);
}

PoolKinds PoolKindsAt(const void* moduleAddress) {
  PoolKinds kinds;
  for (const auto& b : platform::km::pool::OutstandingAt(moduleAddress)) ++kinds[{b.tag, b.size}];
  return kinds;
}

void CheckPoolGrowth(PoolKinds& known, const void* moduleAddress) {
  for (const auto& [kind, count] : PoolKindsAt(moduleAddress)) {
    auto it = known.find(kind);
    // A kind that grew is reported and then raised in the baseline, so a tolerant run reports it
    // again only if it grows further.
    if (it != known.end() && count > it->second) {
      std::fprintf(stderr, "driver pool grew: tag %.4s, %zu bytes: %zu blocks, %zu before\n",
                   reinterpret_cast<const char*>(&kind.first), static_cast<size_t>(kind.second), count,
                   it->second);
      if (!std::getenv("ORVANE_FUZZ_POOL_TOLERANT")) __builtin_trap();
      it->second = count;
    }
    // A kind seen for the first time is recorded without a report.
    if (it == known.end()) known[kind] = count;
  }
}

}  // namespace channel_fuzz
