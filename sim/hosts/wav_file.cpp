/*
 * Builds a complete RIFF/WAVE image in memory, with header fields derived from WavFormat, and
 * writes it to disk in one piece.
 */
#include "sim/hosts/wav_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim::hosts {

namespace {

void Put(std::string& out, std::uint32_t value, unsigned bytes) {
  // The low byte goes first: writing 0x12345678 with 4 bytes gives 78 56 34 12.
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// KSDATAFORMAT_SUBTYPE_PCM as it is stored: little-endian Data1..Data3, then the eight bytes.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::string WavBytes(const WavFormat& format, std::span<const std::uint8_t> frames) {
  // A sample width under 8 bits gives a blockAlign of 0, and then no data is kept.
  const unsigned blockAlign = format.channels * (format.bitsPerSample / 8);
  // Trailing bytes of a partial frame are dropped: 2 channels of 16 bits make a blockAlign of 4,
  // so 10 bytes keep 8.
  const size_t whole = blockAlign == 0 ? 0 : frames.size() / blockAlign * blockAlign;
  const bool extensible = format.channels > 2 || format.bitsPerSample > 16;
  const unsigned fmtSize = extensible ? 40 : 16;
  std::string out;
  out.reserve(44 + 24 + whole);
  out += "RIFF";
  // The RIFF size counts everything after its own field: the WAVE tag, the fmt chunk header and
  // body, the data chunk header, the data and the pad byte; the 8-byte example gives 4+8+16+8+8 =
  // 44.
  Put(out, static_cast<std::uint32_t>(4 + 8 + fmtSize + 8 + whole + (whole & 1)), 4);
  out += "WAVEfmt ";
  Put(out, fmtSize, 4);
  Put(out, extensible ? 0xFFFE : 1, 2);
  Put(out, format.channels, 2);
  Put(out, format.sampleRate, 4);
  Put(out, format.sampleRate * blockAlign, 4);
  Put(out, blockAlign, 2);
  Put(out, format.bitsPerSample, 2);
  if (extensible) {
    Put(out, 22, 2);                                       // cbSize
    Put(out, format.bitsPerSample, 2);                     // wValidBitsPerSample
    Put(out, format.channels == 2 ? 3 : 0, 4);             // front left and right, else unassigned
    out.append(reinterpret_cast<const char*>(kPcmSubFormat), sizeof kPcmSubFormat);
  }
  out += "data";
  // The data size leaves out the pad byte added below.
  Put(out, static_cast<std::uint32_t>(whole), 4);
  out.append(reinterpret_cast<const char*>(frames.data()), whole);
  if (whole & 1) out.push_back('\0');  // chunks are padded to an even size
  return out;
}

bool WriteWavFile(const std::string& path, const WavFormat& format, std::span<const std::uint8_t> frames,
                  std::string* error) {
  const std::string bytes = WavBytes(format, frames);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // One failbit check covers both the open and the write, and errno then supplies the reason text.
  if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sim::hosts
