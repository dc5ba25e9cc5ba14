#include "sim/hosts/engine_cursors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sim::hosts {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

void PositionUnwrapper::Start(std::int64_t now) {
  frames_ = 0;
  crossed_ = 0;
  lastNow_ = now;
}

std::uint64_t PositionUnwrapper::Frames(std::uint32_t byteOffset, std::int64_t now) {
  const std::int64_t n = buffer_.Frames();
  lastClockLaps_ = 0;
  if (n == 0) return frames_;
  const std::int64_t frame = std::min<std::int64_t>(byteOffset / buffer_.blockAlign, n - 1);
  const std::int64_t delta = ((frame - static_cast<std::int64_t>(frames_ % n)) % n + n) % n;
  const std::int64_t expected = now > lastNow_ ? (now - lastNow_) * buffer_.rate / kTicksPerSecond : 0;
  // A reading a little behind the last, well behind the time since the last pass, is one behind the last
  // (a driver reporting a byte short): not moved. Any other reading moved on, however soon: a device that
  // fell behind catches up in bursts, and a burst of more than half a lap taken for a step back would
  // have the next reading take the new lap's frames for the old one's. Laps are added only when the
  // clock says whole laps went by, with a quarter lap of slack: positions that come in chunks, or lag
  // behind a device that fell behind, must not look like a lap gone.
  if (n - delta <= std::max<std::int64_t>(1, n / 32) && expected < delta - n / 4) {
    crossed_ = 0;
    return frames_;
  }
  const std::int64_t laps = expected - delta + n / 4 > 0 ? (expected - delta + n / 4) / n : 0;
  const std::int64_t best = delta + laps * n;
  lastClockLaps_ = static_cast<std::uint64_t>(laps);
  frames_ += static_cast<std::uint64_t>(best);
  crossed_ = static_cast<std::uint64_t>(delta);
  lastNow_ = now;
  return frames_;
}

RenderCursor::RenderCursor(const CyclicBuffer& buffer, sim::streaming::TagLayout layout,
                           std::uint32_t packetFrames)
    : buffer_(buffer), layout_(layout), guard_(std::max<std::uint32_t>(1, packetFrames / 2)), unwrap_(buffer) {
  guard_ = std::min(guard_, std::max<std::uint32_t>(1, buffer_.Frames() / 2));
}

void RenderCursor::Fill(std::uint64_t from, std::uint64_t to, bool signal) {
  const std::uint64_t n = buffer_.Frames();
  const unsigned bytes = layout_.bytes;
  while (from < to) {
    const std::uint64_t at = from % n;
    const std::uint64_t count = std::min(to - from, n - at);
    std::uint8_t* out = buffer_.bytes + at * buffer_.blockAlign;
    const size_t length = static_cast<size_t>(count) * buffer_.blockAlign;
    if (signal) {
      sim::streaming::WriteTaggedFrames({out, length}, layout_.channels, bytes, from, static_cast<size_t>(count));
      played_.insert(played_.end(), out, out + length);
    } else {
      std::memset(out, 0, length);
    }
    from += count;
  }
}

void RenderCursor::Preroll() {
  const std::uint64_t n = buffer_.Frames();
  if (n == 0) return;
  Fill(0, n - guard_, true);
  Fill(n - guard_, n, false);
  written_ = n - guard_;
}

void RenderCursor::Pass(std::uint32_t playOffset, std::int64_t now) {
  const std::uint64_t n = buffer_.Frames();
  if (n == 0) return;
  const std::uint64_t play = unwrap_.Frames(playOffset, now);
  CursorPass& pass = passes_.emplace_back();
  pass = {now, playOffset, play, unwrap_.LastClockLaps(), written_, 0, 0, 0, 0};
  if (written_ < play) {
    // Played before the engine wrote them: the listener heard the silence left behind the horizon.
    ++latePasses_;
    skipped_ += play - written_;
    played_.insert(played_.end(), static_cast<size_t>(play - written_) * buffer_.blockAlign, 0);
    pass.silent = play - written_;
    written_ = play;
  }
  const std::uint64_t horizon = play + n - guard_;
  if (horizon > written_) {
    Fill(written_, horizon, true);
    pass.moved = horizon - written_;
    written_ = horizon;
  }
  Fill(written_, play + n, false);
}

void CaptureCursor::Pass(std::uint32_t recordOffset, std::int64_t now) {
  const std::uint64_t n = buffer_.Frames();
  if (n == 0) return;
  const std::uint64_t record = unwrap_.Frames(recordOffset, now);
  CursorPass& pass = passes_.emplace_back();
  pass = {now, recordOffset, record, unwrap_.LastClockLaps(), recorded_.size() / buffer_.blockAlign, 0, 0, 0, 0};
  // Laps the clock alone accounts for: only the frames the offset moved over (a lap less one frame at the
  // most) are surely new. A driver that recorded nothing meanwhile left the lap before in the other slots,
  // so they are lost, never read.
  const std::uint64_t seen = record - unwrap_.Crossed();
  if (seen > read_) {
    const std::uint64_t lost = seen - read_;
    ++overruns_;
    lost_ += lost;
    pass.silent = lost;
    recorded_.insert(recorded_.end(), static_cast<size_t>(lost) * buffer_.blockAlign, 0);
    read_ = seen;
    if (unwrap_.LastClockLaps() != 0)
      lapGuesses_.push_back({recorded_.size() / buffer_.blockAlign, unwrap_.LastClockLaps()});
  }
  if (record > read_) pass.moved = record - read_;
  while (read_ < record) {
    const std::uint64_t at = read_ % n;
    const std::uint64_t count = std::min(record - read_, n - at);
    const std::uint8_t* in = buffer_.bytes + at * buffer_.blockAlign;
    recorded_.insert(recorded_.end(), in, in + static_cast<size_t>(count) * buffer_.blockAlign);
    read_ += count;
  }
}

}  // namespace sim::hosts
