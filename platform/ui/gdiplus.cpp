/*
 * Minimal GDI+ layer with a counted start-up and bitmaps decoded from a PNG stream into a pixel
 * vector. FromStream needs GdiplusStartup to have run, and each bitmap records its outcome in its
 * status. LockBits and UnlockBits hand out the bitmap's own pixel buffer, one lock at a time.
 */
#include "platform/ui/gdiplus.h"

#include <atomic>

#include "platform/ui/png_codec.h"

namespace Gdiplus {
namespace {
// Startup calls not yet matched by Shutdown; bitmaps decode only while this is above zero.
std::atomic<int> g_started{0};
}  // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void*) {
  if (token == nullptr || input == nullptr || input->GdiplusVersion != 1) return InvalidParameter;
  ++g_started;
  *token = 1;
  return Ok;
}

void GdiplusShutdown(ULONG_PTR) {
  if (g_started > 0) --g_started;
}

Bitmap* Bitmap::FromStream(IStream* stream) {
  // Always returns a new object, even on failure, so the caller must delete it and check
  // GetLastStatus.
  auto* bitmap = new Bitmap;
  if (g_started == 0) {
    bitmap->status_ = WrongState;
    return bitmap;
  }
  ULONGLONG size = 0;
  ULONGLONG position = 0;
  if (stream == nullptr || stream->GetSize(&size) != S_OK || stream->Seek(0, STREAM_SEEK_CUR, &position) != S_OK ||
      position > size) {
    bitmap->status_ = InvalidParameter;
    return bitmap;
  }
  // Only the bytes from the current position to the end are read; a stream already at its end
  // passes an empty buffer to DecodePng.
  std::vector<unsigned char> bytes(static_cast<size_t>(size - position));
  ULONG read = 0;
  if (!bytes.empty() && stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read) != S_OK) {
    bitmap->status_ = GenericError;
    return bitmap;
  }
  platform::ui::DecodedImage image;
  if (!platform::ui::DecodePng(bytes.data(), bytes.size(), &image)) {
    bitmap->status_ = UnknownImageFormat;
    return bitmap;
  }
  bitmap->width_ = image.width;
  bitmap->height_ = image.height;
  bitmap->format_ = image.hasAlpha ? PixelFormat32bppARGB : PixelFormat32bppRGB;
  bitmap->pixels_ = std::move(image.pixels);
  bitmap->status_ = Ok;
  return bitmap;
}

Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data) {
  if (status_ != Ok || data == nullptr || format != format_ || (flags & (ImageLockModeRead | ImageLockModeWrite)) == 0)
    return InvalidParameter;
  if (rect != nullptr && (rect->X != 0 || rect->Y != 0 || rect->Width != width_ || rect->Height != height_))
    return InvalidParameter;
  // A second LockBits before UnlockBits fails with WrongState.
  if (locked_) return WrongState;
  locked_ = true;
  data->Width = static_cast<UINT>(width_);
  data->Height = static_cast<UINT>(height_);
  data->Stride = width_ * 4;
  data->PixelFormat = format_;
  // Scan0 points straight at the bitmap's pixels, so writes through it change the image without
  // any copy-back at UnlockBits.
  data->Scan0 = pixels_.data();
  data->Reserved = 0;
  return Ok;
}

Status Bitmap::UnlockBits(BitmapData* data) {
  // The data must carry the same Scan0 that LockBits handed out.
  if (!locked_ || data == nullptr || data->Scan0 != pixels_.data()) return WrongState;
  locked_ = false;
  return Ok;
}

}  // namespace Gdiplus
