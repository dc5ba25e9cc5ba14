// The panel as a picture: the window's pixel size, the logos inside their placeholders, the active entry in
// a heavier font, the icon while minimised; and the image pieces under it (premultiplying, PNG streams).
#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <iterator>
#include <ostream>

#include "panel/logo_images.h"
#include "panel/panel_resources.h"
#include "platform/ui/global_stream.h"
#include "platform/ui/png_codec.h"
#include "platform/ui/window_render.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

// Colours expected at the logo centres, compared with the tolerance of Near.
constexpr COLORREF kOrange = RGB(230, 110, 30);
constexpr COLORREF kBlue = RGB(30, 90, 200);

// Adds GDI+ start-up and shutdown around each panel test, plus a rendered picture of the dialog
// window kept as a device context.
class RenderFixture : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    Gdiplus::GdiplusStartupInput input;
    // GDI+ starts after the panel fixture and, in TearDown, shuts down only after the fixture's
    // own teardown, so whatever that teardown destroys is gone while GDI+ is still running.
    ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
  }
  void TearDown() override {
    if (picture_ != nullptr) DeleteDC(picture_);
    PanelFixture::TearDown();
    Gdiplus::GdiplusShutdown(token_);
  }
  void Render() {
    // Any earlier picture is deleted first, so rendering again in one test does not leak a device
    // context.
    if (picture_ != nullptr) DeleteDC(picture_);
    picture_ = platform::ui::RenderWindow(dialog_->GetSafeHwnd());
    ASSERT_NE(picture_, nullptr);
  }
  // A pixel of the dialog's client area, 0x00RRGGBB.
  COLORREF ClientPixel(int x, int y) const {
    // The picture includes the window frame and caption, so client x is offset by the frame width
    // and client y by the frame width plus the caption height.
    const std::uint32_t p = platform::ui::PixelAt(picture_, platform::ui::kFrameWidth + x,
                                                  platform::ui::kFrameWidth + platform::ui::kCaptionHeight + y);
    // Unpacks 0x00RRGGBB: red is bits 16 to 23, green 8 to 15, blue 0 to 7.
    return RGB(static_cast<BYTE>(p >> 16), static_cast<BYTE>(p >> 8), static_cast<BYTE>(p));
  }
  static bool Near(COLORREF a, COLORREF b) {
    // Each channel may differ by at most 8; for example (230,110,30) matches (236,104,30) but not
    // (230,110,39).
    return std::abs(GetRValue(a) - GetRValue(b)) <= 8 && std::abs(GetGValue(a) - GetGValue(b)) <= 8 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 8;
  }
  RECT ClientRectOf(int id) const {
    RECT r{};
    GetWindowRect(Item(id), &r);
    // Both corners of the item's screen rectangle are mapped into the dialog's client coordinates.
    POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
    ScreenToClient(dialog_->GetSafeHwnd(), &corners[0]);
    ScreenToClient(dialog_->GetSafeHwnd(), &corners[1]);
    return RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  }
  // Pixels of a list item's row that stand out from the row's own fill.
  int InkOfListItem(int item) const {
    const RECT list = ClientRectOf(IDC_DEVICE_LIST);
    // Row i starts 2 pixels below the list's top, plus i item heights.
    const int top = list.top + 2 + item * platform::ui::kListItemHeight;
    // The row's fill is sampled 4 pixels in from the list's right edge and 8 pixels down, taken to
    // be background.
    const COLORREF fill = ClientPixel(list.right - 4, top + 8);
    int ink = 0;
    // Scans the row 2 pixels in from each side and counts every pixel not Near the fill, so
    // heavier text yields more ink.
    for (int y = top; y < top + platform::ui::kListItemHeight; ++y)
      for (int x = list.left + 2; x < list.right - 2; ++x)
        if (!Near(ClientPixel(x, y), fill)) ++ink;
    return ink;
  }

  ULONG_PTR token_ = 0;
  HDC picture_ = nullptr;
};

TEST_F(RenderFixture, TheWindowHasTheTemplatesPixelSizeInsideItsFrameAndCaption) {
  AddDevice(u"USB\\VID_1234&PID_0001\\1").description = u"Bass & Treble";
  AddDevice(u"USB\\VID_1234&PID_0001\\2").description = u"Second Device";
  Open();
  Render();
  RECT client{};
  ASSERT_TRUE(GetClientRect(dialog_->GetSafeHwnd(), &client));
  // The client area is 572 by 232; the rendered surface adds two frame widths across and two frame
  // widths plus the caption height down.
  EXPECT_EQ(client.right, 572);
  EXPECT_EQ(client.bottom, 232);
  EXPECT_EQ(platform::ui::SurfaceWidth(picture_), 572 + 2 * platform::ui::kFrameWidth);
  EXPECT_EQ(platform::ui::SurfaceHeight(picture_), 232 + 2 * platform::ui::kFrameWidth + platform::ui::kCaptionHeight);
  // The last client column must still show the dialog's face colour.
  EXPECT_TRUE(Near(ClientPixel(571, 0), GetSysColor(COLOR_BTNFACE)));
  // The window is also written to a PNG in the test temp directory and decoded back, to check the
  // file has the surface's size.
  const std::string file = ::testing::TempDir() + "panel_window.png";
  ASSERT_TRUE(platform::ui::RenderWindowToPng(dialog_->GetSafeHwnd(), file.c_str()));
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::ui::DecodedImage written;
  ASSERT_TRUE(platform::ui::DecodePng(bytes.data(), bytes.size(), &written));
  EXPECT_EQ(written.width, platform::ui::SurfaceWidth(picture_));
  EXPECT_EQ(written.height, platform::ui::SurfaceHeight(picture_));
  // One row into the caption at x 300, the pixel must be the active caption colour.
  const std::uint32_t caption = platform::ui::PixelAt(picture_, 300, platform::ui::kFrameWidth + 1);
  EXPECT_TRUE(Near(RGB(static_cast<BYTE>(caption >> 16), static_cast<BYTE>(caption >> 8), static_cast<BYTE>(caption)),
                   GetSysColor(COLOR_ACTIVECAPTION)));
}

// One placement case: which placeholder, whether it is enabled, the colour expected at its centre,
// and whether its corner must show the face colour.
struct LogoCase {
  const char* name;
  int placeholder;
  bool enabled;
  COLORREF centre;        // at the placeholder's centre
  bool cornerIsFace;      // the image is smaller than the placeholder: its corner shows the dialog's face
};

class LogoPlacement : public RenderFixture, public ::testing::WithParamInterface<LogoCase> {};

TEST_P(LogoPlacement, DrawsTheLogoCentredAndNeverEnlarged) {
  const LogoCase& c = GetParam();
  AddDevice(u"USB\\VID_1234&PID_0001\\1");
  Open();
  EnableWindow(Item(c.placeholder), c.enabled);
  Render();
  const RECT r = ClientRectOf(c.placeholder);
  // The placeholder's centre is the midpoint of its client rectangle.
  EXPECT_TRUE(Near(ClientPixel((r.left + r.right) / 2, (r.top + r.bottom) / 2), c.centre)) << c.name;
  if (c.cornerIsFace) {
    EXPECT_TRUE(Near(ClientPixel(r.left + 1, r.top + 1), GetSysColor(COLOR_BTNFACE))) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogoPlacement,
    ::testing::Values(LogoCase{"first logo at its own size", IDC_FIRST_LOGO, true, kOrange, true},
                      LogoCase{"second logo shrunk to its placeholder", IDC_SECOND_LOGO, true, kBlue, false},
                      LogoCase{"disabled placeholder shows the face", IDC_FIRST_LOGO, false, GetSysColor(COLOR_BTNFACE), true}),
    [](const auto& info) { return std::to_string(info.index); });

// Both rows carry the same text, so font weight is the only difference: the active row needs over
// 10 % more ink, e.g. 500 inactive pixels require more than 550.
TEST_F(RenderFixture, TheActiveEntryIsDrawnHeavierThanTheSameTextInactive) {
  AddDevice(u"USB\\VID_1234&PID_0001\\1").description = u"Same Name";
  AddDevice(u"USB\\VID_1234&PID_0001\\2").description = u"Same Name";
  StoreSelected(u"USB\\VID_1234&PID_0001\\2");
  Open();
  ASSERT_EQ(dialog_->activeIndex(), 1);
  Render();
  EXPECT_GT(InkOfListItem(1), InkOfListItem(0) + InkOfListItem(0) / 10);
  // After rendering, exactly one font is still alive.
  EXPECT_EQ(platform::ui::LiveFonts(), 1u) << "the heavy font is freed after drawing; the credit font stays";
}

TEST_F(RenderFixture, MinimisedShowsTheIconCentred) {
  AddDevice(u"USB\\VID_1234&PID_0001\\1");
  Open();
  ShowWindow(dialog_->GetSafeHwnd(), SW_MINIMIZE);
  Render();
  // 286,116 is the client centre, 572 / 2 and 232 / 2.
  EXPECT_TRUE(Near(ClientPixel(286, 116), kOrange));
  // WM_QUERYDRAGICON must hand back the dialog's own icon.
  EXPECT_EQ(SendMessageW(dialog_->GetSafeHwnd(), WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(dialog_->icon()));
}

TEST_F(RenderFixture, AnotherThreadRendersWhileTheDialogsOwnThreadPaints) {
  AddDevice(u"USB\\VID_1234&PID_0001\\1");
  // The dialog is created on a second thread, which pumps its messages, while this thread renders
  // the window from outside.
  dialog_ = std::make_unique<TestPanelDialog>(&devices_);
  TestPanelDialog* dialog = dialog_.get();
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> over{false};
  std::thread ui([dialog, &window, &over] {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    // Common controls are initialised on the thread that creates the dialog.
    InitCommonControlsEx(&controls);
    if (dialog->Create()) {
      window = dialog->GetSafeHwnd();
      MSG msg;
      while (!dialog->Ended() && GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
      dialog->Destroy();
    }
    // Set whether or not creation succeeded, so the wait below ends either way.
    over = true;
  });
  while (window.load() == nullptr && !over.load()) std::this_thread::yield();
  ASSERT_NE(window.load(), nullptr);
  picture_ = platform::ui::RenderWindow(window);
  const RECT r = ClientRectOf(IDC_FIRST_LOGO);
  EXPECT_TRUE(Near(ClientPixel((r.left + r.right) / 2, (r.top + r.bottom) / 2), kOrange));
  // WM_CLOSE ends the dialog's message loop so the thread can be joined.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ui.join();
}

// A pixel as 0xAARRGGBB before and after premultiplying.
struct PremultiplyCase {
  std::uint32_t straight;
  std::uint32_t premultiplied;
};

class Premultiply : public ::testing::TestWithParam<PremultiplyCase> {};

TEST_P(Premultiply, RoundsEachChannelAndLeavesOpaquePixels) {
  std::uint32_t pixel = GetParam().straight;
  platform::ui::PremultiplyPixels(&pixel, 1);
  EXPECT_EQ(pixel, GetParam().premultiplied);
}

// With alpha 0 every channel becomes 0; with alpha 1 each 255 channel becomes 1.
INSTANTIATE_TEST_SUITE_P(Cases, Premultiply,
                         ::testing::Values(PremultiplyCase{0xFFFF8040u, 0xFFFF8040u},  // opaque: untouched
                                           PremultiplyCase{0x80FF8040u, 0x80804020u},  // 127.5 rounds up, 64.25 down
                                           PremultiplyCase{0x00FFFFFFu, 0x00000000u},
                                           PremultiplyCase{0x01FFFFFFu, 0x01010101u}));

// LiveGlobalBlocks counts live global memory blocks: a loaded stream holds one until its holder
// goes out of scope, and failed loads hold none.
TEST(PngStream, ResourcesLoadThroughAStreamAndLeaveNoBlockBehind) {
  const size_t blocks = platform::ui::LiveGlobalBlocks();
  {
    PngStreamHolder holder;
    ASSERT_TRUE(LoadPngStream(holder, IDB_SECOND_LOGO, panelResourceModule()));
    ULONGLONG size = 0;
    ASSERT_EQ(holder.stream->GetSize(&size), S_OK);
    // The whole stream is read in one call into a buffer of its reported size.
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    ULONG read = 0;
    ASSERT_EQ(holder.stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
    platform::ui::DecodedImage image;
    ASSERT_TRUE(platform::ui::DecodePng(bytes.data(), bytes.size(), &image));
    EXPECT_EQ(image.width, 313);
    EXPECT_EQ(image.height, 191);
    EXPECT_TRUE(image.hasAlpha);
    EXPECT_EQ(platform::ui::LiveGlobalBlocks(), blocks + 1);
  }
  EXPECT_EQ(platform::ui::LiveGlobalBlocks(), blocks);
  PngStreamHolder missing;
  // An unknown resource id and a null module both fail.
  EXPECT_FALSE(LoadPngStream(missing, 999, panelResourceModule()));
  EXPECT_FALSE(LoadPngStream(missing, IDB_FIRST_LOGO, nullptr));
  EXPECT_EQ(platform::ui::LiveGlobalBlocks(), blocks);
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  // GDI+ is started only for LoadLogo in this plain test.
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  auto logo = LoadLogo(IDB_FIRST_LOGO, panelResourceModule());
  Gdiplus::GdiplusShutdown(token);
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->GetWidth(), 70u);
  EXPECT_EQ(logo->GetHeight(), 70u);
}

}  // namespace
}  // namespace testing_panel
