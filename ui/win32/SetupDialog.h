// SPDX-License-Identifier: MIT
// The setup panel: the about block and the connection type list.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "ui/SetupDialogIds.h"
#include "ui/win32/Dialog.h"
#include "ui/win32/WindowServices.h"

class CSetupDialog final : public CDialog, public SetupDialogIds {
 public:
  // The logo's transparent pictures for the screen (horvane.rc.in), by side in pixels.
  struct LogoPicture {
    int pixels;
    int id;
  };
  static constexpr LogoPicture kLogoPictures[] = {{32, 132}, {64, 133}};
  // The template's logo is this many pixels a side at 96 dots per inch.
  static constexpr int kLogoPixels = 32;

  // The services must outlive the panel. Centred (DS_CENTER), owned by `parent`.
  explicit CSetupDialog(IWindowServices& services, HWND parent = nullptr)
      : CDialog(IDD, parent), m_services(services) {}

  HWND m_comboConnectionType = nullptr;

 protected:
  BOOL OnInitDialog() override;
  // Stores the selected index as the connection type, then ends with IDOK.
  void OnOK() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

 private:
  struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
  };
  using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

  // The logo for the window's scale, on the panel's face colour, in the logo control.
  void ShowLogo();

  IWindowServices& m_services;
  Bitmap m_logo;  // shown by the logo control; outlives it, since the panel ends first
};
