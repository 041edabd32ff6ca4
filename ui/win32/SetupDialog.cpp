// SPDX-License-Identifier: MIT
// The setup panel. Its list is sorted, so the two entries' texts keep "Direct
// Connection" first: the stored number is the selected index. Escape cancels it, storing
// nothing: the panel has neither a Cancel button nor a title bar.
#include "ui/win32/SetupDialog.h"

BOOL CSetupDialog::OnInitDialog() {
  m_comboConnectionType = GetDlgItem(m_hWnd, IDC_CONNECTION_TYPE);
  SendMessageW(m_comboConnectionType, CB_ADDSTRING, 0,
               reinterpret_cast<LPARAM>(L"Direct Connection"));
  SendMessageW(m_comboConnectionType, CB_ADDSTRING, 0,
               reinterpret_cast<LPARAM>(L"Internet Explorer Settings"));
  SendMessageW(m_comboConnectionType, CB_SETCURSEL, 0, 0);
  if (m_services.ReadConnectionType() != 0) SendMessageW(m_comboConnectionType, CB_SETCURSEL, 1, 0);
  return TRUE;  // the focus to the first tab stop, OK
}

void CSetupDialog::OnOK() {
  const LRESULT selected = SendMessageW(m_comboConnectionType, CB_GETCURSEL, 0, 0);
  m_services.StoreConnectionType(static_cast<uint32_t>(selected));
  CDialog::OnOK();
}
