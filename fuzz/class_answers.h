// The class and vendor answers a fuzz input gives, one a request: a length byte and that many bytes,
// 0xFF for a stall, 0xFE for a plain device's default answer; once the input runs out every request gets
// its default, so short inputs still reach the deep paths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/usb/device_model.h"

namespace fuzz {

using platform::usb::ControlResult;
using platform::usb::SetupPacket;

constexpr UCHAR kStall = 0xFF;
constexpr UCHAR kDefault = 0xFE;

class AnswerStream {
 public:
  explicit AnswerStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  ControlResult Answer(const SetupPacket& setup, std::span<UCHAR> data) {
    if (at_ < bytes_.size()) {
      const UCHAR code = bytes_[at_++];
      if (code == kStall) return ControlResult::Stall();
      if (code != kDefault) {
        if (!setup.IsIn()) return ControlResult::Ok(static_cast<ULONG>(data.size()));
        size_t n = std::min<size_t>({code, data.size(), bytes_.size() - at_});
        std::memcpy(data.data(), bytes_.data() + at_, n);
        at_ += code;
        return ControlResult::Ok(static_cast<ULONG>(n));
      }
    }
    return Default(setup, data);
  }

 private:
  // What a plain device would answer: three discrete rates, 48000 Hz, a valid clock, a modest volume range.
  static ControlResult Default(const SetupPacket& setup, std::span<UCHAR> data) {
    if (!setup.IsIn()) return ControlResult::Ok(static_cast<ULONG>(data.size()));
    std::vector<UCHAR> answer;
    const UCHAR selector = static_cast<UCHAR>(setup.wValue >> 8);
    auto le = [&answer](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) answer.push_back(static_cast<UCHAR>(v >> (8 * i)));
    };
    if (setup.bRequest == 2 && selector == 1) {
      le(3, 2);
      for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        le(rate, 4);
        le(rate, 4);
        le(0, 4);
      }
    } else if (setup.bRequest == 2) {
      le(1, 2);
      le(0xA000, 2);
      le(0, 2);
      le(0x100, 2);
    } else if ((setup.bmRequestType & 0x1F) == 2) {
      le(48000, 3);
    } else if (setup.bRequest == 1 && selector == 1 && setup.wLength == 4) {
      le(48000, 4);
    } else {
      le(1, 2);
    }
    const size_t n = std::min(answer.size(), data.size());
    std::memcpy(data.data(), answer.data(), n);
    return ControlResult::Ok(static_cast<ULONG>(n));
  }

  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace fuzz
