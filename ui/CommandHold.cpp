// SPDX-License-Identifier: MIT
// The platform keeps user input queued while the loop runs with
// ExcludeUserInputEvents (on X11 that includes the window manager's close request,
// not its ping), and hands it over once the window's own loop runs again. What
// reaches the dispatch without the platform's queue (sent or posted input) is held
// by the filter and posted again afterwards.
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

void CommandHold::Serve(QEventLoop& loop) {
  if (!m_busyCursor) {
    m_busyCursor = true;
    ShowBusy(true);
  }
  m_serving = true;
  QCoreApplication::instance()->installEventFilter(this);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  QCoreApplication::instance()->removeEventFilter(this);
  m_serving = false;
}

bool CommandHold::eventFilter(QObject* receiver, QEvent* event) {
  if (!IsUserInput(*event)) return false;
  m_held.emplace_back(receiver, event->clone());
  return true;
}

void CommandHold::Defer(std::function<void()> call) {
  m_deferred.push_back(std::move(call));
}

void RunServed(const std::function<void()>& call) {
  CommandHold* hold = CommandHold::Running();
  if (hold == nullptr) {
    call();
    return;
  }
  QEventLoop loop;
  std::exception_ptr failure;
  // Quit is queued: should the call end before the loop runs, the loop ends at once.
  std::thread helper([&] {
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  hold->Serve(loop);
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
  QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  hold->Serve(loop);
}

void AfterCommand(std::function<void()> call) {
  if (CommandHold* hold = CommandHold::Running(); hold && hold->Serving())
    hold->Defer(std::move(call));
  else
    call();
}

TimePage ServedTimePageSource::FetchTimePage(int32_t accessType) {
  TimePage page;
  RunServed([&] { page = m_source.FetchTimePage(accessType); });
  return page;
}

bool ServedClock::SetLocalTime(const SYSTEMTIME* st, std::chrono::nanoseconds heldAt) {
  bool set = false;
  RunServed([&] { set = m_clock.SetLocalTime(st, heldAt); });
  return set;
}
