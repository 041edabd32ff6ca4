// SPDX-License-Identifier: MIT
// The program's resources as the system reads them: the icon group at the sizes the shell
// asks for, the logo and its pictures for the screen, the two dialog templates, the
// version and the manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

HINSTANCE Program() {
  return GetModuleHandleW(nullptr);
}

TEST(ResourcesTest, IconAtEverySizeTheShellAsksFor) {
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 256}) {
    HICON icon =
        static_cast<HICON>(LoadImageW(Program(), MAKEINTRESOURCEW(128), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmBitsPixel, 32) << size;
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST(ResourcesTest, LogoIsA32PixelBitmap) {
  HBITMAP logo = static_cast<HBITMAP>(
      LoadImageW(Program(), MAKEINTRESOURCEW(131), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(logo, nullptr);
  BITMAP bitmap{};
  GetObjectW(logo, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 32);
  EXPECT_EQ(bitmap.bmHeight, 32);
  EXPECT_EQ(bitmap.bmBitsPixel, 24);
  DeleteObject(logo);
}

// The logo's pictures for the screen keep the art's transparency: 32-bit, some pixels
// clear (around the clock) and some opaque.
TEST(ResourcesTest, LogoPicturesForTheScreenHaveTheirAlpha) {
  for (const auto& [id, side] : {std::pair{132, 32}, std::pair{133, 64}}) {
    HRSRC found = FindResourceW(Program(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));
    ASSERT_NE(found, nullptr) << id;
    const auto* header =
        static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(Program(), found)));
    ASSERT_NE(header, nullptr) << id;
    EXPECT_EQ(header->biWidth, side) << id;
    EXPECT_EQ(header->biHeight, side) << id;
    ASSERT_EQ(header->biBitCount, 32) << id;
    ASSERT_GE(SizeofResource(Program(), found), header->biSize + 4u * side * side) << id;
    const auto* pixels = reinterpret_cast<const BYTE*>(header) + header->biSize;
    int clear = 0, opaque = 0;
    for (int i = 0; i < side * side; ++i) {
      clear += pixels[4 * i + 3] == 0;
      opaque += pixels[4 * i + 3] == 255;
    }
    EXPECT_GT(clear, 0) << id;
    EXPECT_GT(opaque, 0) << id;
  }
}

TEST(ResourcesTest, TemplatesVersionAndManifest) {
  EXPECT_NE(FindResourceW(Program(), MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(5)), nullptr);
  EXPECT_NE(FindResourceW(Program(), MAKEINTRESOURCEW(103), MAKEINTRESOURCEW(5)), nullptr);
  EXPECT_NE(FindResourceW(Program(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)), nullptr);
  EXPECT_NE(FindResourceW(Program(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);
}

// The main window's template as the dialog manager reads it: an extended template of the
// desktop's window with the four controls in tab order.
TEST(ResourcesTest, MainWindowTemplate) {
  HRSRC found = FindResourceW(Program(), MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(5));
  ASSERT_NE(found, nullptr);
  const auto* words = static_cast<const WORD*>(LockResource(LoadResource(Program(), found)));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words[0], 1);       // dlgVer
  EXPECT_EQ(words[1], 0xFFFF);  // signature: DLGTEMPLATEEX
  DWORD style = 0, exStyle = 0;
  memcpy(&exStyle, words + 4, 4);
  memcpy(&style, words + 6, 4);
  EXPECT_EQ(words[8], 4);  // controls
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT),
            WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT);
  EXPECT_EQ(exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
}

}  // namespace
