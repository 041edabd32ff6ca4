// The application object: start-up, the main window's run, and the dispatch's
// failure box.
#include "app/ClockApp.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "app/SingleInstance.h"
#include "platform/FileRegistry.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "sync/HttpTimePageSource.h"
#include "ui/ClockDialog.h"
#include "ui/Services.h"

namespace {

// Set by the tests that drive the program from outside: the program then writes one
// line per start-up event to stderr ("horvane: main window", "horvane: answering",
// "horvane: front <class>", "horvane: handed over"). Nothing else reads it.
constexpr char kTraceVariable[] = "HORVANE_TEST_EVENTS";

}  // namespace

CClockApp::CClockApp(int& argc, char** argv)
    : QApplication(argc, argv), m_traceEvents(qEnvironmentVariableIsSet(kTraceVariable)) {
  setApplicationName(ApplicationNameOf(applicationFilePath()));
}

CClockApp::~CClockApp() = default;

int CClockApp::Run() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  m_instance = SingleInstance::ForExecutable(PrivateRuntimeFolder(runtimeDir), ExecutablePath());
  if (m_instance->Claim() == SingleInstance::Start::HandedOver) {
    Trace(QStringLiteral("handed over"));
    return kHandedOverStatus;
  }
  InitInstance();  // always false: the run has ended with the main window
  return kNormalStatus;
}

bool CClockApp::InitInstance() {
  HttpTimePageSource timePage;
  SystemClock clock;
  SystemTimeZone zone;
  FileRegistry registry;
  ConnectionSetting connectionSetting(registry);
  Services services{timePage, clock, zone, connectionSetting, SleepPause};

  CClockDialog dialog(services);
  m_pMainWnd = &dialog;
  Trace(QStringLiteral("main window"));
  // Requests are served by the window's modal run, which shows the window first.
  if (m_instance && m_instance->Answer([this] { ComeForward(); }))
    Trace(QStringLiteral("answering"));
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

void CClockApp::ComeForward() {
  for (QWidget* window : BringWindowsToFront(m_pMainWnd))
    Trace(QStringLiteral("front ") + QString::fromLatin1(window->metaObject()->className()));
}

void CClockApp::Trace(const QString& event) const {
  if (!m_traceEvents) return;
  std::fprintf(stderr, "horvane: %s\n", event.toLocal8Bit().constData());
  std::fflush(stderr);
}
