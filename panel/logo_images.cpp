/*
 * Loads PNG logos from resources: the bytes are copied into a movable global block, exposed as an
 * IStream and decoded by GDI+. Colours are then premultiplied by alpha. The holder keeps the
 * stream and block alive while decoding and frees both when it is destroyed.
 */
#include "panel/logo_images.h"

#include <cstring>

#include "platform/ui/png_codec.h"

// Releases the stream first, then unlocks and frees the block under it.
void PngStreamHolder::Reset() {
  if (stream != nullptr) stream->Release();
  stream = nullptr;
  if (block != nullptr) {
    GlobalUnlock(block);
    GlobalFree(block);
  }
  block = nullptr;
}

BOOL LoadPngStream(PngStreamHolder& holder, int id, HMODULE module) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), u"PNG");
  if (resource == nullptr) return FALSE;
  const DWORD size = SizeofResource(module, resource);
  const void* data = LockResource(LoadResource(module, resource));
  if (size == 0 || data == nullptr) return FALSE;
  // A copy is needed because CreateStreamOnHGlobal takes an HGLOBAL, and resource memory is not
  // one.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return FALSE;
  void* copy = GlobalLock(block);
  if (copy == nullptr) {
    GlobalFree(block);
    return FALSE;
  }
  std::memcpy(copy, data, size);
  IStream* stream = nullptr;
  // FALSE keeps ownership of the block here; the holder frees it later.
  if (CreateStreamOnHGlobal(block, FALSE, &stream) != S_OK) {
    GlobalUnlock(block);
    GlobalFree(block);
    return FALSE;
  }
  // The holder's earlier contents are released only once the new stream exists.
  holder.Reset();
  holder.stream = stream;
  holder.block = block;
  return TRUE;
}

void PremultiplyAlpha(Gdiplus::Bitmap& image) {
  Gdiplus::BitmapData data{};
  if (image.LockBits(nullptr, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite, image.GetPixelFormat(), &data) !=
      Gdiplus::Ok)
    return;
  // Rows are walked by Stride because a row can be longer than its pixels.
  for (UINT y = 0; y < data.Height; ++y)
    platform::ui::PremultiplyPixels(
        reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(data.Scan0) + static_cast<size_t>(y) * static_cast<size_t>(data.Stride)),
        data.Width);
  image.UnlockBits(&data);
}

std::unique_ptr<Gdiplus::Bitmap> LoadLogo(int id, HMODULE module) {
  PngStreamHolder holder;
  if (!LoadPngStream(holder, id, module)) return nullptr;
  std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromStream(holder.stream));
  if (image == nullptr || image->GetLastStatus() != Gdiplus::Ok) return nullptr;
  PremultiplyAlpha(*image);
  return image;
}
