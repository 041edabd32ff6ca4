// SPDX-License-Identifier: MIT
// The main window: SETUP, GET and SET along the top, the log panel below.
#pragma once

#include <QBrush>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QSize>
#include <cstdint>
#include <memory>

#include "ui/ClockDialogIds.h"
#include "ui/Services.h"

class QPlainTextEdit;
class QPushButton;
class ProgressLog;
class QtLogPanel;
class TimeCommands;

// Kinds of colour query: who asks for the colours it draws with.
inline constexpr int CTLCOLOR_MSGBOX = 0;
inline constexpr int CTLCOLOR_EDIT = 1;
inline constexpr int CTLCOLOR_LISTBOX = 2;
inline constexpr int CTLCOLOR_BTN = 3;
inline constexpr int CTLCOLOR_DLG = 4;
inline constexpr int CTLCOLOR_SCROLLBAR = 5;
inline constexpr int CTLCOLOR_STATIC = 6;

// The drawing state a colour answer sets for the window that asked.
struct CtlColorContext {
  QColor bkColor;
  QColor textColor;
  bool transparent = false;  // background mode TRANSPARENT rather than OPAQUE
  bool operator==(const CtlColorContext&) const = default;
};

// The platform's own answer: the default brush of the kind from the asking
// window's palette (the application's when null), its colours set on `dc`.
QBrush DefaultCtlColor(CtlColorContext& dc, const QWidget* window, int kind);

class CClockDialog : public QDialog, public ClockDialogIds {
  Q_OBJECT

 public:
  static inline const QColor kBackColor{255, 255, 220};  // light yellow
  static inline const QColor kTextColor{0, 0, 100};      // dark blue
  // Client area of the window as it opens on a desktop, in logical pixels.
  static constexpr QSize kDesktopClientSize{240, 268};

  // The services must outlive the window.
  explicit CClockDialog(Services& services, QWidget* parent = nullptr);
  ~CClockDialog() override;

  // True for a screen of a handheld's size, whose available area (logical
  // pixels) is at most 480 x 800 in either orientation; the window fills it.
  static bool IsHandheldScreen(QSize available);

  // Button commands; each runs to its end before returning. While one waits on the
  // fetch, the clock or its typing, the window goes on painting and answering the
  // window system and accessibility, but takes no input (CommandHold).
  void OnGet();
  void OnSet();
  void OnSetup();
  // m_bDirectConnection = 1, or 0 when the stored connection type is nonzero.
  void LoadConnectionSetting();
  // The layout rule for a client area of cx x cy logical pixels; the type of the
  // change is ignored. The values go to setGeometry as computed, with no
  // clamping: a window at most 10 wide or 35 high gives the log a zero or
  // negative size, which Qt keeps and draws as nothing.
  void OnSize(unsigned type, int cx, int cy);
  // The colour answer: kind CTLCOLOR_DLG gets the light yellow brush with light
  // yellow background, dark blue text and transparent mode; every other kind
  // exactly the platform's answer.
  QBrush OnCtlColor(CtlColorContext& dc, QWidget* window, int kind);

  QIcon m_hIcon;
  QBrush m_brushBack;  // Qt::NoBrush until the window opens
  QPushButton* m_btnGet = nullptr;
  QPushButton* m_btnSet = nullptr;
  QPlainTextEdit* m_editLog = nullptr;
  int32_t m_bDirectConnection = 1;  // GET's access type; set when the window opens
  QPushButton* m_btnSetup = nullptr;

  // The first showing creates the window's state: OnInitDialog runs then.
  void setVisible(bool visible) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void DoDataExchange();
  bool OnInitDialog();
  // Runs a command; a failure escaping it is shown in a message box and the
  // window stays open.
  void RunCommand(void (CClockDialog::*handler)()) noexcept;

  Services& m_services;
  bool m_initialised = false;
  std::unique_ptr<ITimePageSource> m_servedTimePage;
  std::unique_ptr<IClock> m_servedClock;
  std::unique_ptr<QtLogPanel> m_logPanel;
  std::unique_ptr<ProgressLog> m_log;
  std::unique_ptr<TimeCommands> m_commands;
};
