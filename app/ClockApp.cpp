// The application object: start-up, the main window's run, and the dispatch's
// failure box.
#include "app/ClockApp.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/FirstPaintProbe.h"
#include "app/SingleInstance.h"
#include "platform/BuildConfig.h"
#include "platform/FileRegistry.h"
#include "platform/PrivateModule.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "sync/LazyTimePageSource.h"
#include "ui/ClockDialog.h"
#include "ui/Services.h"

namespace {

// Set by the tests that drive the program from outside: the program then writes one
// line per start-up event to stderr ("horvane: main window", "horvane: answering",
// "horvane: front <class>", "horvane: handed over at look <n>"). Nothing else reads it.
constexpr char kTraceVariable[] = "HORVANE_TEST_EVENTS";

// Also for those tests only, so that they can keep the window busy in a command: the
// time page is asked of 127.0.0.1 at this port (nothing beyond the loopback can be
// named), and the button of this text is pressed once the window runs.
constexpr char kTimePortVariable[] = "HORVANE_TEST_TIME_PORT";
constexpr char kPressVariable[] = "HORVANE_TEST_PRESS";

// The HTTP stack is loaded on the first fetch, not before the window opens.
LazyTimePageSource TimePageSourceOfThisRun() {
  std::vector<std::filesystem::path> modules = ProgramModuleFolders(ExecutablePath());
  bool valid = false;
  const uint port = qEnvironmentVariable(kTimePortVariable).toUInt(&valid);
  if (valid && port > 0 && port <= 0xFFFF)
    return LazyTimePageSource(std::move(modules), "127.0.0.1", static_cast<uint16_t>(port));
  return LazyTimePageSource(std::move(modules));
}

void PressOnceRunning(const QWidget& window) {
  const QString text = qEnvironmentVariable(kPressVariable);
  if (text.isEmpty()) return;
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->text() == text) QTimer::singleShot(0, button, &QPushButton::click);
  }
}

}  // namespace

CClockApp::CClockApp(int& argc, char** argv)
    : QApplication(argc, argv), m_traceEvents(qEnvironmentVariableIsSet(kTraceVariable)) {
  setApplicationName(ApplicationNameOf(applicationFilePath()));
  // The desktop entry's name: Wayland shells take it as the window's app id and find
  // the entry's icon and pin by it.
  setDesktopFileName(QString::fromLatin1(kAppId));
}

CClockApp::~CClockApp() = default;

int CClockApp::Run() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  m_instance = SingleInstance::ForExecutable(PrivateRuntimeFolder(runtimeDir), ExecutablePath());
  // Read once and gone from the environment, so that no child reuses it.
  const QByteArray activationToken = TakeActivationToken();
  if (m_instance->Claim(activationToken) == SingleInstance::Start::HandedOver) {
    Trace(QStringLiteral("handed over at look %1").arg(m_instance->Looks()));
    return kHandedOverStatus;
  }
  InitInstance();  // always false: the run has ended with the main window
  // A launch from now on must not hand over to a window that is gone: it takes the
  // lock and opens its own.
  m_instance.reset();
  return kNormalStatus;
}

bool CClockApp::InitInstance() {
  LazyTimePageSource timePage = TimePageSourceOfThisRun();
  SystemClock clock;
  SystemTimeZone zone;
  FileRegistry registry;
  ConnectionSetting connectionSetting(registry);
  Services services{timePage, clock, zone, connectionSetting, SleepPause};

  CClockDialog dialog(services);
  ReportFirstPaint(dialog);
  m_pMainWnd = &dialog;
  Trace(QStringLiteral("main window"));
  // Requests are served by the window's modal run, which shows the window first.
  if (m_instance &&
      m_instance->Answer([this] { ComeForward(m_instance->RequestActivationToken()); }))
    Trace(QStringLiteral("answering"));
  PressOnceRunning(dialog);
  dialog.exec();  // OK and Cancel end the program alike
  m_pMainWnd = nullptr;
  return false;
}

bool CClockApp::notify(QObject* receiver, QEvent* event) {
  const char* failure = nullptr;
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    failure = CommandFailureText();
  }
  // Shown outside the handler, once the exception and what it held are gone.
  ShowFailure(failure);
  return false;
}

QString CClockApp::ApplicationNameOf(const QString& executable) {
  return QFileInfo(executable).completeBaseName();
}

void CClockApp::SetFailureNoticeForTesting(FailureNotice notice) {
  m_failureNotice = std::move(notice);
}

void CClockApp::ShowFailure(const char* text) noexcept {
  // The box itself may fail for want of memory; nothing may leave the dispatch.
  try {
    const QString caption = applicationName();
    const QString message = QString::fromLatin1(text);
    if (m_failureNotice)
      m_failureNotice(caption, message);
    else
      QMessageBox::critical(activeWindow(), caption, message);
  } catch (...) {
  }
}

void CClockApp::ComeForward(const QByteArray& activationToken) {
  for (QWidget* window : BringWindowsToFront(m_pMainWnd, activationToken))
    Trace(QStringLiteral("front ") + QString::fromLatin1(window->metaObject()->className()));
}

void CClockApp::Trace(const QString& event) const {
  if (!m_traceEvents) return;
  std::fprintf(stderr, "horvane: %s\n", event.toLocal8Bit().constData());
  std::fflush(stderr);
}
