#include "asio/common/sample_interleave.h"

#include <cstring>

namespace {

// The sample width as a constant lets the compiler turn each copy into one load and one store.
template <std::uint32_t kBytes>
void scatter(const std::uint8_t* host, std::uint8_t* device, std::uint32_t stride, std::uint32_t frames) {
  for (std::uint32_t f = 0; f < frames; ++f)
    std::memcpy(device + std::size_t{f} * stride, host + f * kBytes, kBytes);
}

template <std::uint32_t kBytes>
void gather(const std::uint8_t* device, std::uint32_t stride, std::uint32_t frames, std::uint8_t* host) {
  for (std::uint32_t f = 0; f < frames; ++f)
    std::memcpy(host + f * kBytes, device + std::size_t{f} * stride, kBytes);
}

}  // namespace

void interleaveSamples(const std::uint8_t* host, std::uint8_t* deviceStart, std::uint32_t strideBytes,
                       std::uint32_t sampleBytes, std::uint32_t frames) {
  switch (sampleBytes) {
    case 4:
      return scatter<4>(host, deviceStart, strideBytes, frames);
    case 3:
      return scatter<3>(host, deviceStart, strideBytes, frames);
    case 2:
      return scatter<2>(host, deviceStart, strideBytes, frames);
    default:
      for (std::uint32_t f = 0; f < frames; ++f)
        std::memcpy(deviceStart + std::size_t{f} * strideBytes, host + std::size_t{f} * sampleBytes,
                    sampleBytes);
  }
}

void deinterleaveSamples(const std::uint8_t* deviceStart, std::uint32_t strideBytes,
                         std::uint32_t sampleBytes, std::uint32_t frames, std::uint8_t* host) {
  switch (sampleBytes) {
    case 4:
      return gather<4>(deviceStart, strideBytes, frames, host);
    case 3:
      return gather<3>(deviceStart, strideBytes, frames, host);
    case 2:
      return gather<2>(deviceStart, strideBytes, frames, host);
    default:
      for (std::uint32_t f = 0; f < frames; ++f)
        std::memcpy(host + std::size_t{f} * sampleBytes, deviceStart + std::size_t{f} * strideBytes,
                    sampleBytes);
  }
}
