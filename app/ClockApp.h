// SPDX-License-Identifier: MIT
// The application object: start-up with the one-copy check, the main window's
// modal run, and the failure box for an exception that escapes a command.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/CommandFailure.h"

class SingleInstance;

// Told of a run's start-up as it happens. The program itself has no observer; the
// builds of the start-up that tests and benchmarks run give one.
class StartObserver {
 public:
  virtual ~StartObserver() = default;
  // This launch has left its request with the running copy and ends; `looks` as
  // SingleInstance::Looks.
  virtual void HandedOver(int looks) { static_cast<void>(looks); }
  // The main window exists and its modal run is about to show it.
  virtual void MainWindowMade(QWidget& window) { static_cast<void>(window); }
  // The main window answers later launches.
  virtual void Answering() {}
  // A later launch's request was served: these windows came forward, in that order.
  virtual void CameForward(const QList<QWidget*>& windows) { static_cast<void>(windows); }
};

// What a run takes from outside instead of its own defaults; the program gives none.
struct StartSeams {
  StartObserver* observer = nullptr;  // not owned; outlives the run
  // The time page asked of host:port (a loopback server) instead of the program's
  // own time service, through the same lazily opened module.
  struct Address {
    std::string host;
    uint16_t port = 0;
  };
  std::optional<Address> timePage;
};

class CClockApp : public QApplication {
 public:
  // Process status of a launch that handed over to the running copy, and of one
  // whose toolkit could not start (both 255 as seen by the parent), and of a run
  // that ended with the main window.
  static constexpr int kHandedOverStatus = -1;
  static constexpr int kStartFailedStatus = -1;
  static constexpr int kNormalStatus = 0;

  // Shows one failure to the user: caption and text.
  using FailureNotice = std::function<void(const QString& caption, const QString& text)>;

  // argc and argv only reach Qt, which takes its own options from them (-platform,
  // -style, -display and the like); the program itself reads no argument. Sets the
  // application name to the executable's file name without directory and extension.
  CClockApp(int& argc, char** argv, StartSeams seams = {});
  ~CClockApp() override;

  // The whole run: the one-copy check, then InitInstance. Returns the process status:
  // kHandedOverStatus when the running copy has been asked to come forward (served
  // once its event loop runs), the code of QCoreApplication::exit when that was asked
  // while a command waited, else kNormalStatus.
  int Run();

  // Builds the real services and the main window, runs the window modally and
  // returns false once it has closed (there is no message loop of the program's own).
  virtual bool InitInstance();

  // The window InitInstance is running; null before and after.
  QWidget* MainWindow() const { return m_pMainWnd; }

  // Delivers every event; an exception that escapes its handler ends here and is
  // shown in the failure box, and the event counts as not handled.
  bool notify(QObject* receiver, QEvent* event) override;

  // "/usr/bin/horvane" -> "horvane", "/opt/a.b/tool.bin" -> "tool".
  static QString ApplicationNameOf(const QString& executable);

  // Test use only: shows failures through `notice` in place of the modal message
  // box; an empty function brings the message box back.
  void SetFailureNoticeForTesting(FailureNotice notice);

 private:
  void ShowFailure(const char* text) noexcept;
  // Brings the windows forward, the one on top activated with the launcher's token
  // the request carried (empty: none).
  void ComeForward(const QByteArray& activationToken);

  StartSeams m_seams;
  StartObserver m_unobserved;  // told when no observer is given, and does nothing
  StartObserver& m_observer;
  QPointer<QWidget> m_pMainWnd;
  std::unique_ptr<SingleInstance> m_instance;
  FailureNotice m_failureNotice;
};

// The whole process: the application object, made under a ToolkitStartGuard so that
// a toolkit that cannot start ends it with kStartFailedStatus, then its Run. Returns
// the process status. argc and argv as for CClockApp.
int RunClockApp(int& argc, char** argv, StartSeams seams = {});
