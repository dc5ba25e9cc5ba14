// The sample rates the control panel offers, with their display texts, and the DSD rates an ASIO host
// may store. A DSD rate travels to a device divided by 32.
#pragma once

#include <cstdint>

struct SampleRateName {
  std::uint32_t rate;
  const char16_t* text;
};

inline constexpr SampleRateName kPcmRateNames[] = {
    {32000, u"32000 Hz"},   {44100, u"44100 Hz"},   {48000, u"48000 Hz"},   {88200, u"88200 Hz"},
    {96000, u"96000 Hz"},   {176400, u"176400 Hz"}, {192000, u"192000 Hz"}, {352800, u"352800 Hz"},
    {384000, u"384000 Hz"}, {705600, u"705600 Hz"}, {768000, u"768000 Hz"},
};

inline constexpr SampleRateName kDsdRateNames[] = {
    {2822400, u"2.8224MHz"},
    {5644800, u"5.6448MHz"},
    {11289600, u"11.2896MHz"},
    {22579200, u"22.5792MHz"},
};

inline constexpr unsigned kDsdRateShift = 5;

inline constexpr bool isDsdRate(std::uint32_t rate) {
  for (const SampleRateName& r : kDsdRateNames)
    if (r.rate == rate) return true;
  return false;
}
