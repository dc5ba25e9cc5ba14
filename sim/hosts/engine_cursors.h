// The audio engine's side of a WaveRT cyclic buffer, apart from how positions are read: where the play or
// record position stands in frames since RUN (the byte offsets the driver reports wrap every lap, so
// passes unwrap them, with the machine clock telling laps the engine slept through), what the engine
// writes ahead of the play position and what it reads behind the record position.
//
// The played signal is tagged frames (sample_tags.h) locked to the render stream's time: frame F of the
// signal sits at stream frame F. So when the engine comes late, the frames whose time passed are skipped
// and the data resumes in time, and what was in their place is silence, never an older lap: a listener
// (the tag checker) hears a gap, which is a glitch, not wrong data. A capture pass that finds frames
// overwritten before it read them puts silence of their length in the recording for the same reason; so do
// frames only the clock says were recorded (whole laps the offset did not show), since a buffer whose
// offset stood still through them holds the lap before, which must never be heard as new.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/devices/streaming/sample_tags.h"

namespace sim::hosts {

struct CyclicBuffer {
  std::uint8_t* bytes = nullptr;  // mapped for the engine by the port
  std::uint32_t size = 0;         // bytes
  unsigned blockAlign = 0;        // bytes per frame
  unsigned rate = 0;              // frames per second
  std::uint32_t Frames() const { return blockAlign == 0 ? 0 : size / blockAlign; }
};

// Byte offsets of one position in frames since RUN.
class PositionUnwrapper {
 public:
  explicit PositionUnwrapper(const CyclicBuffer& buffer) : buffer_(buffer) {}
  // At RUN: the position is 0 at `now` (100 ns ticks).
  void Start(std::int64_t now);
  // The whole frames before `byteOffset`, made absolute: the offset's advance since the last pass, plus
  // the whole laps the time since then says went by. A position never goes back; a reading behind the
  // last (a driver reporting one byte short) leaves it where it was.
  std::uint64_t Frames(std::uint32_t byteOffset, std::int64_t now);
  std::uint64_t Last() const { return frames_; }
  // Of the last reading's advance, the frames the offset itself moved over; the rest are laps the clock
  // alone accounts for.
  std::uint64_t Crossed() const { return crossed_; }
  // Whole laps the last reading added because the clock said they went by, not the offset.
  std::uint64_t LastClockLaps() const { return lastClockLaps_; }

 private:
  CyclicBuffer buffer_;
  std::uint64_t frames_ = 0;
  std::uint64_t crossed_ = 0;
  std::int64_t lastNow_ = 0;
  std::uint64_t lastClockLaps_ = 0;
};

// One pass of a cursor, kept so that a break in the data can be traced back to the positions that led to
// it.
struct CursorPass {
  std::int64_t now = 0;        // the time read right at the position (100 ns ticks)
  std::uint32_t offset = 0;    // the byte offset the driver reported
  std::uint64_t position = 0;  // that offset made absolute: frames since RUN
  std::uint64_t clockLaps = 0; // of its advance, whole laps only the clock accounted for
  std::uint64_t from = 0;      // frames of the signal (render) or of the recording (capture) before the pass
  std::uint64_t silent = 0;    // frames of silence the pass put in: skipped (render) or lost (capture)
  std::uint64_t moved = 0;     // frames the pass wrote (render) or read (capture)
  std::int64_t beganAt = 0;    // when the engine's pass began, and when this pass was over
  std::int64_t doneAt = 0;
};

class RenderCursor {
 public:
  // `packetFrames`: what one engine period plays (a buffer's share between notifications); the engine
  // keeps data up to a buffer minus half a packet ahead of the play position, the rest silent.
  RenderCursor(const CyclicBuffer& buffer, sim::streaming::TagLayout layout, std::uint32_t packetFrames);

  // Before RUN: the buffer holds the signal's first frames (and silence past what the engine keeps ahead).
  void Preroll();
  void Start(std::int64_t now) { unwrap_.Start(now); }
  // One engine pass at the reported play position.
  void Pass(std::uint32_t playOffset, std::int64_t now);

  std::uint64_t PlayFrames() const { return unwrap_.Last(); }
  std::uint64_t Written() const { return written_; }  // signal frames handed to the buffer (or skipped)
  std::uint64_t LatePasses() const { return latePasses_; }
  std::uint64_t SkippedFrames() const { return skipped_; }
  // The signal as the engine played it: tagged frames, silence for frames skipped.
  const std::vector<std::uint8_t>& Played() const { return played_; }
  const std::vector<CursorPass>& Passes() const { return passes_; }
  void NoteTimes(std::int64_t beganAt, std::int64_t doneAt) {
    if (!passes_.empty()) passes_.back().beganAt = beganAt, passes_.back().doneAt = doneAt;
  }

 private:
  void Fill(std::uint64_t from, std::uint64_t to, bool signal);

  CyclicBuffer buffer_;
  sim::streaming::TagLayout layout_;
  std::uint32_t guard_;
  PositionUnwrapper unwrap_;
  std::uint64_t written_ = 0;
  std::uint64_t latePasses_ = 0;
  std::uint64_t skipped_ = 0;
  std::vector<std::uint8_t> played_;
  std::vector<CursorPass> passes_;
};

// Where a capture pass put silence for laps it took from the clock: a device that fell behind the clock
// and caught up moved less than the clock says, so the frames read after that silence may be as many laps
// older than the recording's time line says.
struct ClockLapGuess {
  std::uint64_t at = 0;    // recorded frame right after the silence
  std::uint64_t laps = 0;
};

class CaptureCursor {
 public:
  explicit CaptureCursor(const CyclicBuffer& buffer) : buffer_(buffer), unwrap_(buffer) {}
  void Start(std::int64_t now) { unwrap_.Start(now); }
  // One engine pass at the reported record position: everything whole behind it is read.
  void Pass(std::uint32_t recordOffset, std::int64_t now);

  std::uint64_t RecordFrames() const { return unwrap_.Last(); }
  std::uint64_t OverrunPasses() const { return overruns_; }
  std::uint64_t LostFrames() const { return lost_; }
  const std::vector<ClockLapGuess>& ClockLapGuesses() const { return lapGuesses_; }
  const std::vector<std::uint8_t>& Recorded() const { return recorded_; }
  const std::vector<CursorPass>& Passes() const { return passes_; }
  void NoteTimes(std::int64_t beganAt, std::int64_t doneAt) {
    if (!passes_.empty()) passes_.back().beganAt = beganAt, passes_.back().doneAt = doneAt;
  }

 private:
  CyclicBuffer buffer_;
  PositionUnwrapper unwrap_;
  std::uint64_t read_ = 0;
  std::uint64_t overruns_ = 0;
  std::uint64_t lost_ = 0;
  std::vector<ClockLapGuess> lapGuesses_;
  std::vector<std::uint8_t> recorded_;
  std::vector<CursorPass> passes_;
};

}  // namespace sim::hosts
