// SPDX-License-Identifier: MIT
// The setup panel, built from template 103: no title bar, no Cancel button, its
// template's size, centred over the main window.
#include "ui/SetupDialog.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "ui/DialogTemplate.h"

CSetupDialog::CSetupDialog(ConnectionSetting& setting, QWidget* parent)
    : QDialog(parent), m_setting(setting) {
  const std::optional<DialogTemplate> dialogTemplate = LoadDialogTemplate(IDD);
  if (!dialogTemplate) return;
  const QPoint origin = SetUpDialogWindow(*this, *dialogTemplate);
  m_border = origin != QPoint(0, 0);
  m_centre = dialogTemplate->style & DS_CENTER;
  const DialogUnits units(font());
  // Not full screen: the template's size, plus the border drawn around it.
  setFixedSize(units.ToPixels(dialogTemplate->rect).size() + QSize(2 * origin.x(), 2 * origin.y()));
  CreateDialogItems(*this, *dialogTemplate, units, origin);
  // Without a caption in the template, task switchers and screen readers would
  // know the panel by the program's name alone; it still has no title bar.
  if (windowTitle().isEmpty()) setWindowTitle(tr("Horvane Setup"));
  for (auto* label : findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    if (!label->pixmap().isNull()) label->setAccessibleName(tr("Horvane logo"));
  }
  if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(*this, IDOK)))
    connect(ok, &QPushButton::clicked, this, &CSetupDialog::OnOK);
  m_created = true;
}

CSetupDialog::~CSetupDialog() = default;

int CSetupDialog::DoModal() {
  if (!m_created) return -1;
  return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CSetupDialog::setVisible(bool visible) {
  if (visible && !m_initialised) {
    m_initialised = true;
    OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CSetupDialog::DoDataExchange() {
  DDX_Control(*this, IDC_CONNECTION_TYPE, m_comboConnectionType);
}

bool CSetupDialog::OnInitDialog() {
  DoDataExchange();
  if (m_comboConnectionType) {
    // Sorted: "Direct Connection" is index 0, the number stored for it. The second
    // entry is named for what it means here, the desktop's proxy settings; the stored
    // number is the same as on Windows, where the entry names that system's own.
    ComboAddString(*m_comboConnectionType, QStringLiteral("Direct Connection"));
    ComboAddString(*m_comboConnectionType, QStringLiteral("System Proxy Settings"));
    m_comboConnectionType->setCurrentIndex(0);
    if (m_setting.ReadConnectionType() != 0) m_comboConnectionType->setCurrentIndex(1);
  }

  if (m_centre) {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect area = owner   ? owner->frameGeometry()
                       : shown ? shown->availableGeometry()
                               : QRect();
    if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2));
  }

  // The first tab stop, OK, takes the focus.
  if (QWidget* ok = GetDlgItem(*this, IDOK)) ok->setFocus(Qt::OtherFocusReason);
  return true;
}

void CSetupDialog::OnOK() {
  // Stored on every OK, changed or not, before the panel ends.
  if (m_comboConnectionType)
    m_setting.StoreConnectionType(static_cast<uint32_t>(m_comboConnectionType->currentIndex()));
  QDialog::accept();
}

void CSetupDialog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (!m_border) return;
  QPainter painter(this);
  PaintDialogBorder(*this, painter);
}
