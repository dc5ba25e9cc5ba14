// PNG decoding through libpng into straight-alpha 0xAARRGGBB pixels, rows top-down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::ui {

struct DecodedImage {
  int width = 0;
  int height = 0;
  bool hasAlpha = false;  // the file carries alpha (a channel or a transparency chunk)
  std::vector<std::uint32_t> pixels;
};

// False for anything that is not a complete PNG.
bool DecodePng(const void* data, std::size_t size, DecodedImage* image);

// (c x a + 127) / 255 per colour channel of every pixel whose alpha is not 255.
void PremultiplyPixels(std::uint32_t* pixels, std::size_t count);

}  // namespace platform::ui
