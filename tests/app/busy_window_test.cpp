// SPDX-License-Identifier: MIT
// The main window while a command waits on a time service that holds its answer:
// it paints and answers what the window system posts, shows the busy cursor, and
// holds the user's clicks until the command has returned; the log reads as it
// always does. The fetch goes through the program's own lazily opened HTTP module
// to a loopback server, and the typing keeps the product's pace.
#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

#include "platform/PrivateModule.h"
#include "support/LoopbackHttpServer.h"
#include "support/QtWait.h"
#include "sync/LazyTimePageSource.h"
#include "ui/ClockDialog.h"
#include "ui/CommandHold.h"
#include "ui/WindowTest.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kHold = 3s;  // the server's hold on its answer

// Counts paints of the watched widget and tells when a posted event was handled.
class Watcher final : public QObject {
 public:
  static constexpr QEvent::Type kPing = QEvent::User;

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  bool event(QEvent* event) override {
    if (event->type() != kPing) return QObject::event(event);
    pingAnsweredAfterMs = sincePing.elapsed();
    return true;
  }

  int paints = 0;
  QElapsedTimer sincePing;
  qint64 pingAnsweredAfterMs = -1;
};

TEST(BusyWindow, PaintsAnswersAndHoldsClicksWhileTheFetchWaits) {
  const std::string page = "<b>12:34:56 UTC</b>";
  std::string answer = LoopbackHttpServer::Reply::Http(200, page).bytes;
  LoopbackHttpServer server(LoopbackHttpServer::Reply::Trickle(
      {answer.substr(0, 17), answer.substr(17)},
      std::chrono::duration_cast<std::chrono::milliseconds>(kHold)));
  LazyTimePageSource timePage(ProgramModuleFolders(HORVANE_EXE), "127.0.0.1", server.Port());
  FakeServices fakes;
  Services services{timePage, fakes.clock, fakes.zone, fakes.connectionSetting, ServedPause};
  CClockDialog dialog(services);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* get = dialog.findChild<QPushButton*>("IDC_GET");
  auto* setup = dialog.findChild<QPushButton*>("IDC_SETUP");
  auto* log = dialog.findChild<QPlainTextEdit*>("IDC_LOG");
  ASSERT_TRUE(get && setup && log);

  Watcher watcher;
  dialog.installEventFilter(&watcher);
  // What happens once the server has the request, i.e. while the fetch waits.
  bool acted = false;
  bool modalMeanwhile = false;
  std::optional<Qt::CursorShape> cursorMeanwhile;
  int paintsMeanwhile = 0;
  QString nameMeanwhile;
  // Should the held click open the panel inside the command, it is seen and closed,
  // so that the test ends.
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      modalMeanwhile = true;
      modal->reject();
    }
  });
  guard.start(20);
  QTimer during;
  QObject::connect(&during, &QTimer::timeout, [&] {
    if (acted || server.Requests().empty()) return;
    acted = true;
    if (const QCursor* cursor = QGuiApplication::overrideCursor())
      cursorMeanwhile = cursor->shape();
    const int before = watcher.paints;
    dialog.resize(dialog.width() + 20, dialog.height() + 20);  // as an uncovering would
    EXPECT_EVENTUALLY(watcher.paints > before, 1000);
    paintsMeanwhile = watcher.paints - before;
    // The window system's ping stands in as a posted event of no input.
    watcher.sincePing.start();
    QCoreApplication::postEvent(&watcher, new QEvent(Watcher::kPing));
    EXPECT_EVENTUALLY(watcher.pingAnsweredAfterMs >= 0, 1000);
    if (QAccessibleInterface* button = QAccessible::queryAccessibleInterface(setup))
      nameMeanwhile = button->text(QAccessible::Name);
    QTest::mouseClick(setup, Qt::LeftButton);  // held: the panel opens after GET
  });
  during.start(20);

  QElapsedTimer command;
  command.start();
  QTest::mouseClick(get, Qt::LeftButton);
  const auto took = std::chrono::milliseconds(command.elapsed());
  during.stop();
  guard.stop();

  ASSERT_TRUE(acted);
  EXPECT_GE(took, kHold - 100ms);
  EXPECT_GT(paintsMeanwhile, 0);
  EXPECT_GE(watcher.pingAnsweredAfterMs, 0);
  EXPECT_LT(watcher.pingAnsweredAfterMs, 1000);
  EXPECT_EQ(nameMeanwhile, "SETUP");
  EXPECT_EQ(cursorMeanwhile, Qt::BusyCursor);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(modalMeanwhile);
  EXPECT_EQ(PanelText(log),
            u"Connecting to the server...\r\nTime was successfully retrieved from the server:\r\n"
            u"12:34:56 UTC\r\n");
  EXPECT_EQ(server.Requests().size(), 1u);

  // The click made meanwhile takes effect now: the panel opens over the window.
  bool opened = false;
  WhenModal([&](QWidget& panel) {
    opened = true;
    static_cast<QDialog&>(panel).reject();
  });
  EXPECT_EVENTUALLY(opened, 5000);
}

}  // namespace
