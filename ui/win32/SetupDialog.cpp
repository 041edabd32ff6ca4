// SPDX-License-Identifier: MIT
// The setup panel. Its list is sorted, so the two entries' texts keep "Direct
// Connection" first: the stored number is the selected index. Escape cancels it, storing
// nothing: the panel has neither a Cancel button nor a title bar.
#include "ui/win32/SetupDialog.h"

#include <cstdint>

namespace {

// Posted to itself on a change of scale: shown again once the dialog manager has moved
// and sized the controls for the new scale.
constexpr UINT kShowLogo = WM_APP + 1;

// The about block's logo: the static control showing a bitmap.
HWND LogoControl(HWND dialog) {
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[16] = {};
    GetClassNameW(child, name, 16);
    if (lstrcmpiW(name, L"Static") == 0 &&
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP)
      return child;
  }
  return nullptr;
}

// A 24-bit bitmap of `side` pixels a side, its rows bottom-up and padded to four bytes.
HBITMAP CreateBitmap24(int side, uint8_t** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = side;
  info.bmiHeader.biHeight = side;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  *bits = static_cast<uint8_t*>(pixels);
  return bitmap;
}

// The picture with resource number `id` (32-bit, straight alpha, `pixels` a side) laid
// on `face`, opaque: a static control draws a bitmap's alpha as black.
HBITMAP PictureOn(int id, int pixels, COLORREF face) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));  // RT_BITMAP
  if (found == nullptr) return nullptr;
  const auto* header =
      static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, found)));
  if (header == nullptr || SizeofResource(module, found) < sizeof *header ||
      header->biWidth != pixels || header->biHeight != pixels || header->biBitCount != 32 ||
      header->biCompression != BI_RGB ||
      SizeofResource(module, found) < header->biSize + 4u * pixels * pixels)
    return nullptr;
  const uint8_t* from = reinterpret_cast<const uint8_t*>(header) + header->biSize;
  uint8_t* to = nullptr;
  HBITMAP bitmap = CreateBitmap24(pixels, &to);
  if (bitmap == nullptr) return nullptr;
  const int stride = (pixels * 3 + 3) & ~3;
  const uint8_t under[3] = {GetBValue(face), GetGValue(face), GetRValue(face)};
  for (int y = 0; y < pixels; ++y) {
    for (int x = 0; x < pixels; ++x) {
      const uint8_t* source = from + 4 * (y * pixels + x);
      const int alpha = source[3];
      for (int c = 0; c < 3; ++c)
        to[y * stride + 3 * x + c] =
            static_cast<uint8_t>((source[c] * alpha + under[c] * (255 - alpha) + 127) / 255);
    }
  }
  GdiFlush();
  return bitmap;
}

// `picture` scaled to `side` pixels a side, or itself when it has that size already.
HBITMAP Scaled(HBITMAP picture, int pixels, int side) {
  if (side == pixels) return picture;
  uint8_t* bits = nullptr;
  HBITMAP scaled = CreateBitmap24(side, &bits);
  if (scaled == nullptr) return picture;
  HDC from = CreateCompatibleDC(nullptr);
  HDC to = CreateCompatibleDC(nullptr);
  const HGDIOBJ oldFrom = SelectObject(from, picture);
  const HGDIOBJ oldTo = SelectObject(to, scaled);
  SetStretchBltMode(to, HALFTONE);
  SetBrushOrgEx(to, 0, 0, nullptr);
  StretchBlt(to, 0, 0, side, side, from, 0, 0, pixels, pixels, SRCCOPY);
  SelectObject(from, oldFrom);
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
  DeleteObject(picture);
  return scaled;
}

}  // namespace

BOOL CSetupDialog::OnInitDialog() {
  m_comboConnectionType = GetDlgItem(m_hWnd, IDC_CONNECTION_TYPE);
  SendMessageW(m_comboConnectionType, CB_ADDSTRING, 0,
               reinterpret_cast<LPARAM>(L"Direct Connection"));
  SendMessageW(m_comboConnectionType, CB_ADDSTRING, 0,
               reinterpret_cast<LPARAM>(L"Internet Explorer Settings"));
  SendMessageW(m_comboConnectionType, CB_SETCURSEL, 0, 0);
  if (m_services.ReadConnectionType() != 0) SendMessageW(m_comboConnectionType, CB_SETCURSEL, 1, 0);
  // Without a caption in the template, screen readers would know the panel by no name;
  // it still has no title bar.
  if (GetWindowTextLengthW(m_hWnd) == 0) SetWindowTextW(m_hWnd, L"Horvane Setup");
  if (HWND logo = LogoControl(m_hWnd)) {
    // Its text is the template's resource number, which a screen reader would read as
    // its name; a bitmap static would take a new text for the name of a bitmap to load,
    // so the text is set past it.
    DefWindowProcW(logo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Horvane logo"));
  }
  ShowLogo();
  return TRUE;  // the focus to the first tab stop, OK
}

void CSetupDialog::OnOK() {
  const LRESULT selected = SendMessageW(m_comboConnectionType, CB_GETCURSEL, 0, 0);
  m_services.StoreConnectionType(static_cast<uint32_t>(selected));
  CDialog::OnOK();
}

void CSetupDialog::ShowLogo() {
  HWND control = LogoControl(m_hWnd);
  if (control == nullptr) return;
  // As on Linux: the smallest picture that covers the logo's pixels at this scale, else
  // the largest there is, scaled to them.
  const int side = MulDiv(kLogoPixels, static_cast<int>(GetDpiForWindow(m_hWnd)), 96);
  const LogoPicture* chosen = nullptr;
  for (const LogoPicture& picture : kLogoPictures) {
    chosen = &picture;
    if (picture.pixels >= side) break;
  }
  // The face colour is the dialog's own background, which the control shows around it.
  HBITMAP picture = PictureOn(chosen->id, chosen->pixels, GetSysColor(COLOR_BTNFACE));
  if (picture == nullptr) return;  // the template's bitmap stays
  Bitmap logo(Scaled(picture, chosen->pixels, side));
  // A bitmap static takes its bitmap's size.
  const auto previous = reinterpret_cast<HBITMAP>(
      SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(logo.get())));
  // The one it showed before is no control's any more: the template's, which the control
  // loaded and never deletes, or ours for another scale.
  if (previous != nullptr && previous != m_logo.get()) DeleteObject(previous);
  m_logo = std::move(logo);
}

bool CSetupDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  if (message == WM_DPICHANGED) {
    PostMessageW(m_hWnd, kShowLogo, 0, 0);
    return false;  // the dialog manager scales the panel
  }
  if (message == kShowLogo) {
    ShowLogo();
    *result = TRUE;
    return true;
  }
  return CDialog::OnMessage(message, wParam, lParam, result);
}
