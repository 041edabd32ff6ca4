// SPDX-License-Identifier: MIT
// The main window: built by the dialog manager from template 102, paints its own
// background light yellow, lays its controls out by a fixed pixel rule and routes the
// buttons.
#include "ui/win32/ClockDialog.h"

#include "ui/ClockLayout.h"
#include "ui/ServedSteps.h"
#include "ui/win32/ComeForward.h"
#include "ui/win32/CommandHold.h"
#include "ui/win32/SetupDialog.h"

namespace {

HICON LoadAppIcon(int id, int metric) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                       GetSystemMetrics(metric), GetSystemMetrics(metric),
                                       LR_SHARED));
}

}  // namespace

CClockDialog::CClockDialog(IWindowServices& services, HWND parent)
    : CDialog(IDD, parent),
      m_hIcon(LoadAppIcon(IDI_APP, SM_CXICON)),
      m_hIconSmall(LoadAppIcon(IDI_APP, SM_CXSMICON)),
      m_services(services) {}

CClockDialog::~CClockDialog() {
  if (m_brushBack != nullptr) DeleteObject(m_brushBack);
}

void CClockDialog::DoDataExchange() {
  m_btnGet = GetDlgItem(m_hWnd, IDC_GET);
  m_btnSet = GetDlgItem(m_hWnd, IDC_SET);
  m_editLog = GetDlgItem(m_hWnd, IDC_LOG);
  m_btnSetup = GetDlgItem(m_hWnd, IDC_SETUP);
  m_logPanel = std::make_unique<WinLogPanel>(m_editLog);
  m_log = std::make_unique<ProgressLog>(*m_logPanel, ServedPause);
}

BOOL CClockDialog::OnInitDialog() {
  DoDataExchange();
  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIconSmall));
  m_brushBack = CreateSolidBrush(kBackColor);
  // What a screen reader calls the panel the commands type into.
  NameControl(m_editLog, L"Log");
  LoadConnectionSetting();
  // The template's arrangement gives way to the layout rule at once.
  RECT client{};
  GetClientRect(m_hWnd, &client);
  OnSize(SIZE_RESTORED, client.right, client.bottom);
  return TRUE;  // the focus to the first tab stop, the log panel
}

void CClockDialog::LoadConnectionSetting() {
  m_bDirectConnection = 1;
  if (m_services.ReadConnectionType() != 0) m_bDirectConnection = 0;
}

void CClockDialog::OnGet() {
  const CommandHold hold(m_hWnd);
  m_services.OnGet(*m_log, m_bDirectConnection);
}

void CClockDialog::OnSet() {
  const CommandHold hold(m_hWnd);
  m_services.OnSet(*m_log);
}

void CClockDialog::OnSetup() {
  // Owned by this window, which takes no input while the panel runs.
  CSetupDialog setup(m_services, m_hWnd);
  if (setup.DoModal() == IDOK) LoadConnectionSetting();
}

void CClockDialog::OnSize(UINT /*type*/, int cx, int cy) {
  if (m_editLog == nullptr) return;
  const int dpi = static_cast<int>(GetDpiForWindow(m_hWnd));
  const auto scaled = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };
  // The rule in pixels of 96 dots per inch, for the client area measured in them.
  const ClockLayout layout = ClockLayoutFor(MulDiv(cx, 96, dpi), MulDiv(cy, 96, dpi));
  const auto place = [&](HWND control, const ControlRect& r) {
    MoveWindow(control, scaled(r.x), scaled(r.y), scaled(r.width), scaled(r.height), TRUE);
  };
  place(m_editLog, layout.log);
  place(m_btnSet, layout.set);
  place(m_btnGet, layout.get);
  place(m_btnSetup, layout.setup);
}

HBRUSH CClockDialog::OnCtlColor(HDC dc, HWND /*window*/, UINT message) {
  if (message != WM_CTLCOLORDLG) return nullptr;
  SetBkColor(dc, kBackColor);
  SetTextColor(dc, kTextColor);
  SetBkMode(dc, TRANSPARENT);
  return m_brushBack;
}

bool CClockDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  // While a command waits: its input for later, and the busy pointer.
  if (CommandHold* hold = CommandHold::Running();
      hold != nullptr && hold->Filter(m_hWnd, message, wParam, lParam, result)) {
    return true;
  }
  if (message != 0 && message == ComeForwardMessage()) {
    BringForward(m_hWnd);
    *result = TRUE;
    return true;
  }
  switch (message) {
    case WM_SIZE:
      OnSize(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
      *result = TRUE;
      return true;
    case WM_CTLCOLORDLG:
      *result = reinterpret_cast<INT_PTR>(
          OnCtlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message));
      return *result != 0;
    case WM_DPICHANGED: {
      // The size the system suggests for the new screen; WM_SIZE lays it out.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(m_hWnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      *result = TRUE;
      return true;
    }
    case WM_COMMAND: {
      if (HIWORD(wParam) != BN_CLICKED) break;
      switch (LOWORD(wParam)) {
        case IDC_GET:
          OnGet();
          break;
        case IDC_SET:
          OnSet();
          break;
        case IDC_SETUP:
          OnSetup();
          break;
        default:
          return CDialog::OnMessage(message, wParam, lParam, result);
      }
      *result = TRUE;
      return true;
    }
  }
  return CDialog::OnMessage(message, wParam, lParam, result);
}
