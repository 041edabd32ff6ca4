// SPDX-License-Identifier: MIT
// The setup panel: the about block and the connection type list.
#pragma once

#include <QDialog>
#include <QPoint>

#include "settings/ConnectionSetting.h"
#include "ui/SetupDialogIds.h"

class QComboBox;

class CSetupDialog : public QDialog, public SetupDialogIds {
  Q_OBJECT

 public:
  // The setting must outlive the panel. Centred over the parent's window.
  explicit CSetupDialog(ConnectionSetting& setting, QWidget* parent = nullptr);
  ~CSetupDialog() override;

  // Runs the panel modally: IDOK after OK, IDCANCEL after a cancel (Escape), -1
  // when the panel could not be built.
  int DoModal();
  // OK: stores the selected index as the connection type, then ends with IDOK.
  void OnOK();

  QComboBox* m_comboConnectionType = nullptr;

  // The first showing initialises the panel (OnInitDialog).
  void setVisible(bool visible) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void DoDataExchange();
  bool OnInitDialog();

  ConnectionSetting& m_setting;
  bool m_created = false;
  bool m_initialised = false;
  bool m_centre = false;
  bool m_border = false;
};
