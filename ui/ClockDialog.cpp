// SPDX-License-Identifier: MIT
// The main window: built from template 102, paints its own background light
// yellow, lays its controls out by a fixed pixel rule and routes the buttons.
#include "ui/ClockDialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>

#include "buildconfig/BuildConfig.h"
#include "settings/ConnectionSetting.h"
#include "sync/ProgressLog.h"
#include "sync/TimeCommands.h"
#include "ui/BusyState.h"
#include "ui/ClockLayout.h"
#include "ui/CommandFailure.h"
#include "ui/CommandHold.h"
#include "ui/DialogTemplate.h"
#include "ui/QtLogPanel.h"
#include "ui/ResourceImages.h"
#include "ui/SetupDialog.h"

namespace {

// The buttons and their handlers.
struct CommandEntry {
  int id;
  void (CClockDialog::*handler)();
};
constexpr CommandEntry kMessageMap[] = {
    {CClockDialog::IDC_GET, &CClockDialog::OnGet},
    {CClockDialog::IDC_SET, &CClockDialog::OnSet},
    {CClockDialog::IDC_SETUP, &CClockDialog::OnSetup},
};

}  // namespace

QBrush DefaultCtlColor(CtlColorContext& dc, const QWidget* window, int kind) {
  const QPalette palette = window ? window->palette() : QGuiApplication::palette();
  QPalette::ColorRole back = QPalette::Window;
  QPalette::ColorRole text = QPalette::WindowText;
  if (kind == CTLCOLOR_EDIT || kind == CTLCOLOR_LISTBOX) {
    back = QPalette::Base;
    text = QPalette::Text;
  } else if (kind == CTLCOLOR_BTN || kind == CTLCOLOR_SCROLLBAR) {
    back = QPalette::Button;
    text = QPalette::ButtonText;
  }
  dc.bkColor = palette.color(back);
  dc.textColor = palette.color(text);
  return palette.brush(back);
}

CClockDialog::CClockDialog(Services& services, QWidget* parent)
    : QDialog(parent), m_services(services) {
  // A screen reader learns from the window itself that a command waits.
  ReportBusyState(*this);
  if (const std::optional<DialogTemplate> dialogTemplate = LoadDialogTemplate(IDD)) {
    SetUpDialogWindow(*this, *dialogTemplate);
    const DialogUnits units(font());
    resize(units.ToPixels(dialogTemplate->rect).size());
    CreateDialogItems(*this, *dialogTemplate, units, QPoint(0, 0));
  }
  // What a screen reader calls the panel the commands type into.
  if (QWidget* log = GetDlgItem(*this, IDC_LOG)) log->setAccessibleName(tr("Log"));
  for (const CommandEntry& entry : kMessageMap) {
    if (auto* button = qobject_cast<QPushButton*>(GetDlgItem(*this, entry.id))) {
      connect(button, &QPushButton::clicked, this,
              [this, handler = entry.handler] { RunCommand(handler); });
    }
  }
  // Installed, the icon theme holds the same picture at every size a desktop asks
  // for; the built-in icon serves a build tree.
  m_hIcon = QIcon::fromTheme(QString::fromLatin1(kAppId), LoadIconResource(IDI_APP));
}

CClockDialog::~CClockDialog() = default;

bool CClockDialog::IsHandheldScreen(QSize available) {
  const int shorter = std::min(available.width(), available.height());
  const int longer = std::max(available.width(), available.height());
  return shorter <= 480 && longer <= 800;
}

void CClockDialog::setVisible(bool visible) {
  if (visible && !m_initialised) {
    m_initialised = true;
    OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CClockDialog::DoDataExchange() {
  DDX_Control(*this, IDC_GET, m_btnGet);
  DDX_Control(*this, IDC_SET, m_btnSet);
  DDX_Control(*this, IDC_LOG, m_editLog);
  DDX_Control(*this, IDC_SETUP, m_btnSetup);
  if (m_editLog && !m_commands) {
    m_logPanel = std::make_unique<QtLogPanel>(*m_editLog);
    m_log = std::make_unique<ProgressLog>(*m_logPanel, m_services.pause);
    m_servedTimePage = std::make_unique<ServedTimePageSource>(m_services.timePage);
    m_servedClock = std::make_unique<ServedClock>(m_services.clock);
    m_commands =
        std::make_unique<TimeCommands>(*m_log, *m_servedTimePage, *m_servedClock, m_services.zone);
  }
}

bool CClockDialog::OnInitDialog() {
  // The dialog's own initialisation: bind the controls, then take the screen on
  // a handheld or the desktop size elsewhere.
  DoDataExchange();
  const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect available = shown ? shown->availableGeometry() : QRect();
  if (shown && IsHandheldScreen(available.size())) {
    setGeometry(available);
    setWindowState(windowState() | Qt::WindowMaximized);
  } else {
    resize(kDesktopClientSize);
  }

  setWindowIcon(m_hIcon);  // one icon serves the title bar and the task list
  m_brushBack = QBrush(kBackColor);
  LoadConnectionSetting();

  // The first tab stop, the log panel, takes the focus.
  if (m_editLog) m_editLog->setFocus(Qt::OtherFocusReason);
  return true;
}

void CClockDialog::LoadConnectionSetting() {
  m_bDirectConnection = 1;
  if (m_services.connectionSetting.ReadConnectionType() != 0) m_bDirectConnection = 0;
}

void CClockDialog::OnGet() {
  if (m_commands) m_commands->OnGet(m_bDirectConnection);
}

void CClockDialog::OnSet() {
  if (m_commands) m_commands->OnSet();
}

void CClockDialog::OnSetup() {
  // Owned by this window, which takes no input while the panel runs.
  CSetupDialog setup(m_services.connectionSetting, this);
  if (setup.DoModal() == IDOK) LoadConnectionSetting();
}

void CClockDialog::OnSize(unsigned /*type*/, int cx, int cy) {
  const ClockLayout layout = ClockLayoutFor(cx, cy);
  const auto place = [](QWidget* control, const ControlRect& r) {
    if (control) control->setGeometry(r.x, r.y, r.width, r.height);
  };
  place(m_editLog, layout.log);
  place(m_btnSet, layout.set);
  place(m_btnGet, layout.get);
  place(m_btnSetup, layout.setup);
}

QBrush CClockDialog::OnCtlColor(CtlColorContext& dc, QWidget* window, int kind) {
  const QBrush base = DefaultCtlColor(dc, window, kind);
  if (kind != CTLCOLOR_DLG) return base;
  dc.bkColor = kBackColor;
  dc.textColor = kTextColor;
  dc.transparent = true;
  return m_brushBack;
}

void CClockDialog::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  CtlColorContext dc;
  const QBrush brush = OnCtlColor(dc, this, CTLCOLOR_DLG);
  if (brush.style() != Qt::NoBrush) painter.fillRect(rect(), brush);
}

void CClockDialog::resizeEvent(QResizeEvent* /*event*/) {
  // The window's own size: on Wayland the first resize event of a shown window still
  // reports the size from before the compositor's configure.
  OnSize(0, width(), height());
}

void CClockDialog::RunCommand(void (CClockDialog::*handler)()) noexcept {
  // Input held while the command waited is handled once it has returned.
  const CommandHold hold;
  const char* failure = nullptr;
  try {
    (this->*handler)();
    return;
  } catch (...) {
    failure = CommandFailureText();
  }
  try {
    QMessageBox::warning(this, QCoreApplication::applicationName(), QString::fromLatin1(failure));
  } catch (...) {
    // Nothing is left to tell the user with.
  }
}
