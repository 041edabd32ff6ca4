// SPDX-License-Identifier: MIT
// The application object: start-up, the main window's run, and the dispatch's
// failure box.
#include "app/ClockApp.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/ComeForward.h"
#include "app/SingleInstance.h"
#include "app/ToolkitStart.h"
#include "buildconfig/BuildConfig.h"
#include "platform/FileRegistry.h"
#include "platform/PrivateModule.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "sync/LazyTimePageSource.h"
#include "ui/ClockDialog.h"
#include "ui/CommandHold.h"
#include "ui/Services.h"

namespace {

// The HTTP stack is loaded on the first fetch, not before the window opens.
LazyTimePageSource TimePageSourceOfThisRun(const std::optional<StartSeams::Address>& address) {
  std::vector<std::filesystem::path> modules = ProgramModuleFolders(ExecutablePath());
  if (address) return LazyTimePageSource(std::move(modules), address->host, address->port);
  return LazyTimePageSource(std::move(modules));
}

}  // namespace

CClockApp::CClockApp(int& argc, char** argv, StartSeams seams)
    : QApplication(argc, argv),
      m_seams(std::move(seams)),
      m_observer(m_seams.observer != nullptr ? *m_seams.observer : m_unobserved) {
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
    m_observer.HandedOver(m_instance->Looks());
    return kHandedOverStatus;
  }
  // The launcher meant the token for this copy's own window: Qt's Wayland plug-in
  // activates the first window with it, and clears it then.
  if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken);
  InitInstance();  // always false: the run has ended with the main window
  // A launch from now on must not hand over to a window that is gone: it takes the
  // lock and opens its own.
  m_instance.reset();
  // An exit asked while a command waited ended the window's run once the command had
  // returned.
  return ExitAskedInCommand().value_or(kNormalStatus);
}

bool CClockApp::InitInstance() {
  LazyTimePageSource timePage = TimePageSourceOfThisRun(m_seams.timePage);
  SystemClock clock;
  SystemTimeZone zone;
  FileRegistry registry;
  ConnectionSetting connectionSetting(registry);
  // The typing's pauses let the window serve its loop (paints, pings) meanwhile.
  Services services{timePage, clock, zone, connectionSetting, ServedPause};

  CClockDialog dialog(services);
  m_pMainWnd = &dialog;
  m_observer.MainWindowMade(dialog);
  // Requests are served by the window's modal run, which shows the window first.
  if (m_instance &&
      m_instance->Answer([this] { ComeForward(m_instance->RequestActivationToken()); }))
    m_observer.Answering();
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
  // Like a click, a request that comes while a command waits is served once it returns.
  AfterCommand([this, activationToken] {
    m_observer.CameForward(BringWindowsToFront(m_pMainWnd, activationToken));
  });
}

int RunClockApp(int& argc, char** argv, StartSeams seams) {
  std::optional<CClockApp> app;
  {
    const ToolkitStartGuard guard(CClockApp::kStartFailedStatus);
    app.emplace(argc, argv, std::move(seams));
  }
  return app->Run();
}
