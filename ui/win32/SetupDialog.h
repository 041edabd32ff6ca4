// SPDX-License-Identifier: MIT
// The setup panel: the about block and the connection type list.
#pragma once

#include <windows.h>

#include "ui/SetupDialogIds.h"
#include "ui/win32/Dialog.h"
#include "ui/win32/WindowServices.h"

class CSetupDialog final : public CDialog, public SetupDialogIds {
 public:
  // The services must outlive the panel. Centred (DS_CENTER), owned by `parent`.
  explicit CSetupDialog(IWindowServices& services, HWND parent = nullptr)
      : CDialog(IDD, parent), m_services(services) {}

  HWND m_comboConnectionType = nullptr;

 protected:
  BOOL OnInitDialog() override;
  // Stores the selected index as the connection type, then ends with IDOK.
  void OnOK() override;

 private:
  IWindowServices& m_services;
};
