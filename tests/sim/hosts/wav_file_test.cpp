// WAV files of what the engine played and recorded: the plain header for stereo 16-bit, the extensible
// one beyond, whole frames only, even chunk sizes.
#include "sim/hosts/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim::hosts {
namespace {

// Tests that WavBytes builds a whole RIFF/WAVE image in memory, checking each header field at its
// fixed offset and the start of the data chunk, and that WriteWavFile fails with an error naming
// the file when its folder is missing. U32 and U16 copy raw bytes with memcpy, so they read in
// host byte order.
std::uint32_t U32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t U16(const std::string& s, size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(WavFile, HeadersAndData) {
  struct Case {
    const char* what;
    WavFormat format;
    size_t bytes;  // of frames given
    std::uint32_t fmtSize;
    std::uint16_t tag;
    std::uint32_t data;  // bytes kept
  };
  // The 402-byte case holds 100 whole 4-byte frames plus two bytes, so 400 are kept.
  const Case cases[] = {
      {"stereo 16-bit", {2, 16, 48000}, 400, 16, 1, 400},
      {"a partial frame is dropped", {2, 16, 48000}, 402, 16, 1, 400},
      {"24-bit gets the extensible header", {2, 24, 96000}, 60, 40, 0xFFFE, 60},
      {"mono 24-bit, odd data padded", {1, 24, 44100}, 3, 40, 0xFFFE, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> frames(c.bytes, 0x5A);
    const std::string file = WavBytes(c.format, frames);
    // Data follows the 12-byte RIFF header and the 8-byte fmt chunk header plus its body: offset
    // 36 for a 16-byte fmt, 60 for 40.
    const size_t dataAt = 12 + 8 + c.fmtSize;
    // An odd data size gets one pad byte: mono 24-bit gives 60 + 8 + 3 + 1 = 72.
    ASSERT_EQ(file.size(), dataAt + 8 + c.data + (c.data & 1));
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(U32(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(U32(file, 16), c.fmtSize);
    EXPECT_EQ(U16(file, 20), c.tag);
    EXPECT_EQ(U16(file, 22), c.format.channels);
    EXPECT_EQ(U32(file, 24), c.format.sampleRate);
    // Stereo 24-bit gives blockAlign 6, so 96000 Hz expects a byte rate of 576000.
    const unsigned blockAlign = c.format.channels * c.format.bitsPerSample / 8;
    EXPECT_EQ(U32(file, 28), c.format.sampleRate * blockAlign);
    EXPECT_EQ(U16(file, 32), blockAlign);
    EXPECT_EQ(U16(file, 34), c.format.bitsPerSample);
    EXPECT_EQ(file.substr(dataAt, 4), "data");
    EXPECT_EQ(U32(file, dataAt + 4), c.data);
    EXPECT_EQ(static_cast<std::uint8_t>(file[dataAt + 8]), 0x5A);
  }
}

TEST(WavFile, AFolderThatIsNotThereIsReported) {
  std::string error;
  // The error text must name the file.
  EXPECT_FALSE(WriteWavFile("/nonexistent-folder/x/played.wav", {}, {}, &error));
  EXPECT_NE(error.find("played.wav"), std::string::npos);
}

}  // namespace
}  // namespace sim::hosts
