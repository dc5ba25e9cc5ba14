// The dialog's own painting: the icon while minimised, the logos over their hidden placeholders.
#include <algorithm>

#include "panel/control_panel_dialog.h"
#include "panel/resource_ids.h"

// While the window is minimised, the face colour and the icon are all that is drawn; otherwise
// only the two logos are painted here.
void CAsioControlPanelDlg::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(m_hWnd, &paint);
  RECT client{};
  GetClientRect(m_hWnd, &client);
  if (IsIconic(m_hWnd)) {
    FillSolidRect(dc, &client, GetSysColor(COLOR_BTNFACE));
    // Centres a 16-pixel icon, rounding up: a client 101 pixels wide gives (101 - 16 + 1) / 2 =
    // 43.
    DrawIcon(dc, (client.right - 16 + 1) / 2, (client.bottom - 16 + 1) / 2, m_icon);
  } else {
    DrawLogo(IDC_FIRST_LOGO, m_firstLogo.get());
    DrawLogo(IDC_SECOND_LOGO, m_secondLogo.get());
  }
  EndPaint(m_hWnd, &paint);
}

void CAsioControlPanelDlg::DrawLogo(int id, Gdiplus::Bitmap* image) {
  HWND placeholder = GetDlgItem(id);
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(m_hWnd, &paint);
  RECT rect{};
  GetWindowRect(placeholder, &rect);
  // The placeholder's rectangle comes in screen coordinates, so both corners are converted to the
  // dialog's client coordinates before drawing.
  POINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
  ScreenToClient(m_hWnd, &corners[0]);
  ScreenToClient(m_hWnd, &corners[1]);
  rect = RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  // A disabled placeholder shows only the face colour, so nothing of the logo remains visible.
  if (!::IsWindowEnabled(placeholder)) {
    FillSolidRect(dc, &rect, GetSysColor(COLOR_BTNFACE));
  } else if (image != nullptr && image->GetWidth() != 0 && image->GetHeight() != 0) {
    const double width = image->GetWidth();
    const double height = image->GetHeight();
    // The scale is capped at 1 so the image only shrinks. For example, a 200x100 image in a 100x80
    // box gives min(0.5, 0.8, 1) = 0.5, so it is drawn at 100x50 and offset (80 - 50) / 2 = 15
    // down.
    const double scale = std::min({(rect.right - rect.left) / width, (rect.bottom - rect.top) / height, 1.0});
    const int drawnWidth = static_cast<int>(width * scale);
    const int drawnHeight = static_cast<int>(height * scale);
    const int x = rect.left + ((rect.right - rect.left) - drawnWidth) / 2;
    const int y = rect.top + ((rect.bottom - rect.top) - drawnHeight) / 2;
    const bool alpha = Gdiplus::IsAlphaPixelFormat(image->GetPixelFormat());
    Gdiplus::BitmapData data{};
    if (image->LockBits(nullptr, Gdiplus::ImageLockModeRead, image->GetPixelFormat(), &data) == Gdiplus::Ok) {
      BITMAPINFO info{};
      // The negative height makes a top-down DIB, matching the row order of the locked GDI+
      // pixels.
      info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), static_cast<LONG>(data.Width), -static_cast<LONG>(data.Height),
                                        1, 32, BI_RGB, 0, 0, 0, 0, 0};
      void* bits = nullptr;
      HDC memory = CreateCompatibleDC(dc);
      HBITMAP section = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (memory != nullptr && section != nullptr) {
        // Copies the locked pixels as 32-bit values into the section that AlphaBlend reads.
        std::copy_n(static_cast<const std::uint32_t*>(data.Scan0), static_cast<size_t>(data.Width) * data.Height,
                    static_cast<std::uint32_t*>(bits));
        HGDIOBJ previous = SelectObject(memory, section);
        // Stretches the whole image to the drawn size. Per-pixel alpha is used only when the
        // bitmap's format has an alpha channel; otherwise the source is blended at constant full
        // opacity.
        AlphaBlend(dc, x, y, drawnWidth, drawnHeight, memory, 0, 0, static_cast<int>(data.Width),
                   static_cast<int>(data.Height), BLENDFUNCTION{AC_SRC_OVER, 0, 255, alpha ? AC_SRC_ALPHA : BYTE{0}});
        SelectObject(memory, previous);
      }
      // Each object is freed on its own, so a partial failure still releases whatever was created.
      if (section != nullptr) DeleteObject(section);
      if (memory != nullptr) DeleteDC(memory);
      image->UnlockBits(&data);
    }
  }
  EndPaint(m_hWnd, &paint);
}
