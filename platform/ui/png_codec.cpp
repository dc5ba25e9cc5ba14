/*
 * Decodes an in-memory PNG with libpng's simplified png_image API into one 32-bit word per pixel,
 * and premultiplies such words by their alpha in place.
 */
#include "platform/ui/png_codec.h"

#include <png.h>

#include <cstring>

namespace platform::ui {

bool DecodePng(const void* data, std::size_t size, DecodedImage* image) {
  // Inputs shorter than 8 bytes are refused before libpng sees them.
  if (data == nullptr || image == nullptr || size < 8) return false;
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, data, size) == 0) return false;
  // This is read before the format is overwritten below, so hasAlpha describes the file, not the
  // requested output.
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;  // an alpha channel or a transparency chunk
  // BGRA in memory is 0xAARRGGBB in a little-endian word; libpng gives straight alpha for this format.
  png.format = PNG_FORMAT_BGRA;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(png.width) * png.height);
  // A row stride of 0 lets libpng lay the rows out back to back, each one width words long.
  if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return false;
  }
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels = std::move(pixels);
  image->hasAlpha = alpha;
  return true;
}

void PremultiplyPixels(std::uint32_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = pixels[i];
    const std::uint32_t a = p >> 24;
    if (a == 255) continue;
    // Example: 0x80FF4000 becomes 0x80802000, because red is (255 x 128 + 127) / 255 = 128 and
    // green is (64 x 128 + 127) / 255 = 32.
    auto channel = [&](int shift) { return ((((p >> shift) & 0xFF) * a + 127) / 255) << shift; };
    pixels[i] = (a << 24) | channel(16) | channel(8) | channel(0);
  }
}

}  // namespace platform::ui
