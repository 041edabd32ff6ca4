// SPDX-License-Identifier: MIT
// The platform keeps user input queued while the loop runs with
// ExcludeUserInputEvents (on X11 that includes the window manager's close request,
// not its ping), and hands it over once the window's own loop runs again. What
// reaches the dispatch without the platform's queue (sent or posted input) is held
// by the filter and posted again afterwards.
//
// QCoreApplication::exit ends every running loop of the thread and leaves a flag by
// which any loop started later returns at once, until QCoreApplication::exec runs
// again (never, in this program). A step whose loop has so ended is served on by
// processing events itself, which the flag does not stop; the window's own loop has
// been ended too, and ends the run once the command returns. (quit() does nothing
// while QCoreApplication::exec is not running.)
#include "ui/CommandHold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QInputEvent>
#include <QTimer>
#include <exception>
#include <thread>

#include "sync/ProgressLog.h"
#include "ui/BusyState.h"

namespace {

CommandHold* g_running = nullptr;
std::optional<int> g_exitAsked;

bool IsUserInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::Close:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
      return true;
    default:
      // Keys, pointer, wheel, touch, tablet, context menu, hover, enter.
      return dynamic_cast<const QInputEvent*>(&event) != nullptr;
  }
}

}  // namespace

CommandHold::CommandHold() {
  g_running = this;
}

CommandHold::~CommandHold() {
  g_running = nullptr;
  for (auto& [receiver, event] : m_held) {
    if (receiver) QCoreApplication::postEvent(receiver, event.release());
  }
  for (std::function<void()>& call : m_deferred) QTimer::singleShot(0, qApp, std::move(call));
  if (m_busyCursor) ShowBusy(false);
}

CommandHold* CommandHold::Running() {
  return g_running;
}

void CommandHold::Serve(QEventLoop& loop, const bool& ended) {
  if (!m_busyCursor) {
    m_busyCursor = true;
    ShowBusy(true);
  }
  m_serving = true;
  QCoreApplication::instance()->installEventFilter(this);
  const int code = loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!ended && !g_exitAsked) g_exitAsked = code;
  while (!ended)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::WaitForMoreEvents);
  QCoreApplication::instance()->removeEventFilter(this);
  m_serving = false;
}

bool CommandHold::eventFilter(QObject* receiver, QEvent* event) {
  if (!IsUserInput(*event)) return false;
  m_held.emplace_back(receiver, event->clone());
  // Refused for now: whoever asked (QWidget::close, the window system) learns that the
  // window is still open, and a child widget, which hides once its close request
  // comes back accepted, stays as it is.
  if (event->type() == QEvent::Close) event->ignore();
  return true;
}

void CommandHold::Defer(std::function<void()> call) {
  m_deferred.push_back(std::move(call));
}

std::optional<int> ExitAskedInCommand() {
  return g_exitAsked;
}

void RunServed(const std::function<void()>& call) {
  CommandHold* hold = CommandHold::Running();
  if (hold == nullptr) {
    call();
    return;
  }
  QEventLoop loop;
  bool ended = false;
  std::exception_ptr failure;
  // The end is told on the window's thread, queued: should the call end before the
  // loop runs, the loop ends at once.
  std::thread helper([&] {
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(
        &loop,
        [&] {
          ended = true;
          loop.quit();
        },
        Qt::QueuedConnection);
  });
  hold->Serve(loop, ended);
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

void ServedPause(std::chrono::milliseconds duration) {
  CommandHold* hold = CommandHold::Running();
  if (hold == nullptr) {
    SleepPause(duration);
    return;
  }
  QEventLoop loop;
  bool ended = false;
  QTimer::singleShot(duration, Qt::PreciseTimer, &loop, [&] {
    ended = true;
    loop.quit();
  });
  hold->Serve(loop, ended);
}

void AfterCommand(std::function<void()> call) {
  if (CommandHold* hold = CommandHold::Running(); hold && hold->Serving())
    hold->Defer(std::move(call));
  else
    call();
}
