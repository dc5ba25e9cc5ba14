// The logo images: a PNG resource copied into a global block and read through a stream by GDI+, then
// premultiplied so that AlphaBlend can draw it.
#pragma once

#include <memory>

#include "platform/ui/gdiplus.h"

// A stream over a copy of a resource and the block under it; emptying it releases both.
struct PngStreamHolder {
  ~PngStreamHolder() { Reset(); }
  void Reset();
  IStream* stream = nullptr;
  HGLOBAL block = nullptr;
};

// TRUE with `holder` filled for resource (`id`, type "PNG") of `module`.
BOOL LoadPngStream(PngStreamHolder& holder, int id, HMODULE module);
// Every pixel whose alpha is not 255 gets each colour channel c turned into (c x a + 127) / 255.
void PremultiplyAlpha(Gdiplus::Bitmap& image);
// The decoded, premultiplied logo; null when the resource or the decoding fails.
std::unique_ptr<Gdiplus::Bitmap> LoadLogo(int id, HMODULE module);
