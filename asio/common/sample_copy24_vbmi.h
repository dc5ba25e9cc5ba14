// The 3-byte copies' widest kernels, for processors with AVX-512 VBMI: one instruction picks any 64 bytes
// out of two 64-byte registers, so two channels' samples are gathered from eight frames in one step, and
// from sixteen frames of two channels. Stores are exact (masked where they would spill), so these kernels
// write nothing but the samples copied and leave every other byte as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_VBMI_KERNELS 1
#endif

#if defined(ORVANE_VBMI_KERNELS)

namespace copy24_vbmi {

// Frames copied per step.
inline constexpr std::uint32_t kStep = 16;

// The processor has AVX-512 F, BW, DQ and VBMI, with the system saving their registers.
bool present();

// Eight consecutive channels: `rows` points at the first one's sample in frame 0 and frames lie `stride`
// bytes apart; host[k] holds channel k's samples back to back. Frames [f, to) go in whole steps; each
// returns the first frame left. Reading takes 32 bytes from each of frames below `wideTo` (they must lie
// within the buffer) and only the samples from the others.
std::uint32_t readEight(const std::uint8_t* rows, std::size_t stride, std::uint8_t* const* host,
                        std::uint32_t f, std::uint32_t to, std::uint32_t wideTo);
std::uint32_t writeEight(const std::uint8_t* const* host, std::size_t stride, std::uint8_t* rows,
                         std::uint32_t f, std::uint32_t to);

// Frames of exactly two channels, back to back.
std::uint32_t readPair(const std::uint8_t* frames, std::uint8_t* first, std::uint8_t* second, std::uint32_t f,
                       std::uint32_t to);
std::uint32_t writePair(const std::uint8_t* first, const std::uint8_t* second, std::uint8_t* frames,
                        std::uint32_t f, std::uint32_t to);

}  // namespace copy24_vbmi

#endif  // ORVANE_VBMI_KERNELS
