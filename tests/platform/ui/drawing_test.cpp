// Drawing on surfaces: the "&" prefix rule of DrawTextW, heavy fonts, AlphaBlend of premultiplied pixels
// (scaled, with and without per-pixel alpha), compiled-in resources and streams over global blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>
#include <ostream>
#include <string>

#include "platform/ui/gdi.h"
#include "platform/ui/global_stream.h"
#include "platform/ui/resources.h"

namespace {

// Pixels of a surface, for comparing two drawings.
std::vector<std::uint32_t> Pixels(HDC dc) {
  // Rows are read top to bottom, each left to right, so two surfaces of the same size compare
  // pixel by pixel.
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < platform::ui::SurfaceHeight(dc); ++y)
    for (int x = 0; x < platform::ui::SurfaceWidth(dc); ++x) pixels.push_back(platform::ui::PixelAt(dc, x, y));
  return pixels;
}

// Draws the text black on a white 120x20 surface with the default GUI font at the given weight,
// vertically centred on one line, and returns its pixels.
std::vector<std::uint32_t> TextPicture(const char16_t* text, UINT format, LONG weight = FW_NORMAL) {
  HDC dc = platform::ui::CreateSurfaceDC(120, 20);
  RECT all{0, 0, 120, 20};
  FillSolidRect(dc, &all, RGB(255, 255, 255));
  LOGFONTW description{};
  // Copies the stock font's description so that only the weight differs between drawings.
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(description), &description);
  description.lfWeight = weight;
  HFONT font = CreateFontIndirectW(&description);
  SelectObject(dc, font);
  SetTextColor(dc, RGB(0, 0, 0));
  DrawTextW(dc, text, -1, &all, format | DT_SINGLELINE | DT_VCENTER);
  auto pixels = Pixels(dc);
  // The DC is deleted before the font it still has selected, and the pixels were copied out before
  // either goes away.
  DeleteDC(dc);
  DeleteObject(font);
  return pixels;
}

int Ink(const std::vector<std::uint32_t>& pixels) {
  int ink = 0;
  // On the white background, a pixel whose low byte is under 128 counts as ink.
  for (std::uint32_t p : pixels) ink += (p & 0xFF) < 128 ? 1 : 0;
  return ink;
}

struct PrefixCase {
  const char16_t* withRule;
  const char16_t* literal;  // drawn with DT_NOPREFIX
  bool same;
};

class DrawnPrefixRule : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(DrawnPrefixRule, DrawsWhatTheRuleShows) {
  const PrefixCase& c = GetParam();
  // Without DT_NOPREFIX, "&&" draws as "&" and a single "&" is dropped while the next letter is
  // underlined, so "A&B" differs from the literal "A&B".
  EXPECT_EQ(TextPicture(c.withRule, 0) == TextPicture(c.literal, DT_NOPREFIX), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawnPrefixRule,
                         ::testing::Values(PrefixCase{u"A&&B", u"A&B", true}, PrefixCase{u"&Mode", u"Mode", true},
                                           PrefixCase{u"Bass && Treble", u"Bass & Treble", true},
                                           PrefixCase{u"A&B", u"A&B", false}));

TEST(Fonts, AHeavyWeightDrawsMoreInkThanANormalOne) {
  // The heavy text must cover more than 10% more ink: if normal text gives 200 ink pixels, heavy
  // needs more than 220.
  EXPECT_GT(Ink(TextPicture(u"Second Device", DT_NOPREFIX, FW_HEAVY)),
            Ink(TextPicture(u"Second Device", DT_NOPREFIX, FW_NORMAL)) * 11 / 10);
}

struct BlendCase {
  const char* name;
  std::uint32_t source;  // premultiplied 0xAARRGGBB
  COLORREF destination;
  BYTE alphaFormat;
  BYTE constantAlpha;
  int expectedGrey;  // every channel of the result
};

class Blend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(Blend, MixesAPremultipliedSourceAndScalesIt) {
  const BlendCase& c = GetParam();
  HDC dest = platform::ui::CreateSurfaceDC(8, 8);
  RECT all{0, 0, 8, 8};
  FillSolidRect(dest, &all, c.destination);
  BITMAPINFO info{};
  // A negative height makes the 2x2, 32-bit section top-down, so the four pixels filled below are
  // the whole image.
  info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 2, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(dest, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  std::fill_n(static_cast<std::uint32_t*>(bits), 4, c.source);
  HDC source = CreateCompatibleDC(dest);
  SelectObject(source, section);
  // The 2x2 source is stretched over the 4x4 corner of the 8x8 target, so pixels (0,0) and (3,3)
  // lie inside it and (5,5) lies outside.
  ASSERT_TRUE(AlphaBlend(dest, 0, 0, 4, 4, source, 0, 0, 2, 2, BLENDFUNCTION{AC_SRC_OVER, 0, c.constantAlpha, c.alphaFormat}));
  for (int at : {0, 3}) {
    const std::uint32_t p = platform::ui::PixelAt(dest, at, at);
    // A tolerance of 2 allows for rounding in the blend arithmetic.
    for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((p >> shift) & 0xFF), c.expectedGrey, 2) << c.name;
  }
  // Only the low 24 bits are compared, since the target's alpha byte may hold anything.
  EXPECT_EQ(platform::ui::PixelAt(dest, 5, 5) & 0xFFFFFF, c.destination & 0xFFFFFF) << c.name << ": outside the target";
  DeleteDC(source);
  EXPECT_TRUE(DeleteObject(section));
  DeleteDC(dest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Blend,
    ::testing::Values(BlendCase{"half white over black", 0x80808080u, RGB(0, 0, 0), AC_SRC_ALPHA, 255, 128},
                      BlendCase{"half white over white", 0x80808080u, RGB(255, 255, 255), AC_SRC_ALPHA, 255, 255},
                      BlendCase{"transparent leaves the target", 0x00000000u, RGB(40, 40, 40), AC_SRC_ALPHA, 255, 40},
                      BlendCase{"no per-pixel alpha: colour as is", 0x80808080u, RGB(255, 255, 255), 0, 255, 128},
                      BlendCase{"constant alpha halves an opaque source", 0xFF000000u, RGB(255, 255, 255), AC_SRC_ALPHA,
                                128, 127}),
    [](const auto& info) { return std::to_string(info.index); });

constexpr unsigned char kBytes[] = {1, 2, 3, 4, 5};
// Both entries use id 7 and point at the same bytes; the first has the string type "PNG", the
// second no string type and integer type 14.
const platform::ui::ResourceEntry kEntries[] = {
    {7, u"PNG", 0, kBytes, sizeof kBytes},
    {7, nullptr, 14, kBytes, 3},
};
// Registration runs during static initialisation; each test asserts its result before searching.
const bool kRegistered = platform::ui::RegisterImageResources(&kEntries, kEntries, std::size(kEntries));

struct FindCase {
  int id;
  LPCWSTR type;
  DWORD size;  // 0: not found
  LONG error;
};

class FindResource : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindResource, FindsByIdAndTypeInItsOwnImage) {
  ASSERT_TRUE(kRegistered);
  const FindCase& c = GetParam();
  // The module is the image that contains kEntries, so the search covers only these two entries.
  HMODULE self = platform::ui::ImageModuleOf(&kEntries);
  // The last error is cleared first, so a not-found case reads the error the lookup set.
  SetLastError(0);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(c.id), c.type);
  // A failed lookup returns no handle, and its size is expected to be 0.
  EXPECT_EQ(SizeofResource(self, found), c.size);
  if (c.size == 0) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  } else {
    // Lock returns the registered bytes in place, so the pointer equals kBytes.
    EXPECT_EQ(LockResource(LoadResource(self, found)), static_cast<const void*>(kBytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FindResource,
                         ::testing::Values(FindCase{7, u"PNG", 5, 0}, FindCase{7, RT_GROUP_ICON, 3, 0},
                                           FindCase{8, u"PNG", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
                                           FindCase{7, u"JPG", 0, ERROR_RESOURCE_TYPE_NOT_FOUND}));

TEST(GlobalStream, FreesTheBlockOnReleaseOnlyWhenAsked) {
  for (BOOL deleteOnRelease : {FALSE, TRUE}) {
    // Counting live blocks before and after shows whether Release freed the block.
    const size_t before = platform::ui::LiveGlobalBlocks();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 4);
    std::memcpy(GlobalLock(block), "PNG!", 4);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(block, deleteOnRelease, &stream), S_OK);
    char read[8] = {};
    ULONG count = 0;
    // Asking for 8 bytes from a 4-byte block returns the 4 bytes with S_FALSE.
    EXPECT_EQ(stream->Read(read, 8, &count), S_FALSE) << "a short read says so";
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(read, 4), "PNG!");
    stream->Release();
    EXPECT_EQ(platform::ui::LiveGlobalBlocks(), deleteOnRelease ? before : before + 1);
    if (!deleteOnRelease) {
      // GlobalFree returns null on success; when the stream did not own the block, the caller
      // frees it.
      EXPECT_EQ(GlobalFree(block), nullptr);
    }
    EXPECT_EQ(platform::ui::LiveGlobalBlocks(), before);
  }
}

}  // namespace
