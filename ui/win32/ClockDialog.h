// SPDX-License-Identifier: MIT
// The main window: SETUP, GET and SET along the top, the log panel below, on a light
// yellow background.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "sync/ProgressLog.h"
#include "ui/ClockDialogIds.h"
#include "ui/win32/Dialog.h"
#include "ui/win32/WinLogPanel.h"
#include "ui/win32/WindowServices.h"

class CClockDialog final : public CDialog, public ClockDialogIds {
 public:
  static constexpr COLORREF kBackColor = RGB(255, 255, 220);  // light yellow
  static constexpr COLORREF kTextColor = RGB(0, 0, 100);      // dark blue

  // The services must outlive the window.
  explicit CClockDialog(IWindowServices& services, HWND parent = nullptr);
  ~CClockDialog() override;

  // Button commands; each runs to its end on this thread before returning, its blocking
  // steps served (ui/win32/CommandHold.h) so that the window stays live.
  void OnGet();
  void OnSet();
  void OnSetup();
  // m_bDirectConnection = 1, or 0 when the stored connection type is nonzero.
  void LoadConnectionSetting();
  // The layout rule (ui/ClockLayout.h) for a client area of cx x cy pixels, in pixels
  // of 96 dots per inch scaled to the window's; the type of the change is ignored.
  void OnSize(UINT type, int cx, int cy);
  // The light yellow brush and colours for the dialog's own background; nothing for any
  // other kind (the system's answer stands).
  HBRUSH OnCtlColor(HDC dc, HWND window, UINT message);

  HICON m_hIcon = nullptr;       // big icon; the system's, never destroyed
  HICON m_hIconSmall = nullptr;  // the same picture at the small size
  HBRUSH m_brushBack = nullptr;  // created when the window opens, deleted with the object
  HWND m_btnGet = nullptr;
  HWND m_btnSet = nullptr;
  HWND m_editLog = nullptr;
  int32_t m_bDirectConnection = 1;  // GET's access type; set when the window opens
  HWND m_btnSetup = nullptr;

 protected:
  BOOL OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

 private:
  void DoDataExchange();

  IWindowServices& m_services;
  std::unique_ptr<WinLogPanel> m_logPanel;
  std::unique_ptr<ProgressLog> m_log;
};
