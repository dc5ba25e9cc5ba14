// The subset of GDI+ the logo code needs: start-up, and bitmaps decoded from a PNG stream into 32-bit
// straight-alpha ARGB whose pixels can be locked for reading and writing.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/global_stream.h"

namespace Gdiplus {

enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, WrongState = 8, UnknownImageFormat = 13 };

using PixelFormat = INT;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
inline constexpr PixelFormat PixelFormatAlpha = 0x00040000;
inline bool IsAlphaPixelFormat(PixelFormat format) { return (format & PixelFormatAlpha) != 0; }

inline constexpr UINT ImageLockModeRead = 1;
inline constexpr UINT ImageLockModeWrite = 2;

struct Rect {
  INT X, Y, Width, Height;
};
using PixelFormatValue = PixelFormat;
struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  PixelFormatValue PixelFormat;
  void* Scan0;
  UINT_PTR Reserved;
};

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

class Bitmap {
 public:
  // A new bitmap decoded from the stream's PNG (from its current position); GetLastStatus tells whether
  // that worked. Bitmaps need GDI+ started.
  static Bitmap* FromStream(IStream* stream);
  Status GetLastStatus() const { return status_; }
  UINT GetWidth() const { return static_cast<UINT>(width_); }
  UINT GetHeight() const { return static_cast<UINT>(height_); }
  // PixelFormat32bppARGB when the file had alpha, PixelFormat32bppRGB otherwise (pixels are 32-bit either way).
  PixelFormat GetPixelFormat() const { return format_; }
  // Only the whole image in its own format.
  Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data);
  Status UnlockBits(BitmapData* data);

 private:
  Status status_ = GenericError;
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_ = PixelFormat32bppRGB;
  bool locked_ = false;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace Gdiplus
