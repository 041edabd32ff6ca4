// SPDX-License-Identifier: MIT
// A command's blocking step while the window goes on: the user's clicks, keys and
// close requests that come meanwhile are held and handled in order once the command
// has returned, a failure of the step reaches the command, and an exit asked meanwhile
// lets the command complete before it ends the window's run. What comes while a
// command waits in a blocking step, as a later launch's request to come forward does,
// is kept for when the command has returned; outside a command it is done at once.
#include "support/QtWait.h"
#include "ui/CommandHold.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs `act` on the window's thread while a blocking step of a command waits, and
// lets the step end once what `act` posted has been dispatched.
void ActWhileTheStepWaits(const std::function<void()>& act) {
  std::promise<void> dispatched;
  const std::future<void> done = dispatched.get_future();
  QTimer::singleShot(0, [&] {
    act();
    // Queued behind whatever `act` posted.
    QMetaObject::invokeMethod(
        qApp, [&] { dispatched.set_value(); }, Qt::QueuedConnection);
  });
  RunServed([&] { ASSERT_EQ(done.wait_for(30s), std::future_status::ready); });
}

// A window with two buttons that writes down what reaches it.
struct Window {
  Window() {
    get.setGeometry(0, 0, 80, 30);
    set.setGeometry(0, 40, 80, 30);
    QObject::connect(&get, &QPushButton::clicked, [this] { seen.push_back("GET"); });
    QObject::connect(&set, &QPushButton::clicked, [this] { seen.push_back("SET"); });
    QObject::connect(&dialog, &QDialog::finished, [this] { seen.push_back("closed"); });
    dialog.resize(100, 80);
    dialog.show();
  }

  QDialog dialog;
  QPushButton get{"GET", &dialog};
  QPushButton set{"SET", &dialog};
  std::vector<std::string> seen;
};

void PostClick(QPushButton& button) {
  const QPointF at(button.rect().center());
  const QPointF global(button.mapToGlobal(at.toPoint()));
  QCoreApplication::postEvent(
      &button, new QMouseEvent(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton,
                               Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(
      &button, new QMouseEvent(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton,
                               Qt::NoButton, Qt::NoModifier));
}

// The window system's close request, which comes to the window's QWindow.
void PostWindowClose(QDialog& dialog) {
  QCoreApplication::postEvent(dialog.windowHandle(), new QCloseEvent);
}

TEST(CommandHold, HoldsInputUntilTheCommandHasReturnedAndKeepsItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Window&)> act;
    std::vector<std::string> after;
  } const cases[] = {
      {"a click, sent", [](Window& w) { QTest::mouseClick(&w.get, Qt::LeftButton); }, {"GET"}},
      {"a click, posted", [](Window& w) { PostClick(w.get); }, {"GET"}},
      {"a key, sent", [](Window& w) { QTest::keyClick(&w.set, Qt::Key_Space); }, {"SET"}},
      {"the window system's close", [](Window& w) { PostWindowClose(w.dialog); }, {"closed"}},
      {"close(), which says the window is still open",
       [](Window& w) { EXPECT_FALSE(w.dialog.close()); },
       {"closed"}},
      {"a key, a click, a close",
       [](Window& w) {
         QTest::keyClick(&w.set, Qt::Key_Space);
         PostClick(w.get);
         PostWindowClose(w.dialog);
       },
       {"SET", "GET", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.dialog));
    {
      const CommandHold hold;
      ActWhileTheStepWaits([&] { c.act(window); });
      EXPECT_EQ(window.seen, std::vector<std::string>{});
      EXPECT_TRUE(window.dialog.isVisible());
    }
    EXPECT_EVENTUALLY(window.seen.size() >= c.after.size(), 10000);
    EXPECT_EQ(window.seen, c.after);
  }
}

TEST(CommandHold, TheStepsFailureReachesTheCommand) {
  const CommandHold hold;
  try {
    RunServed([] { throw std::runtime_error("no answer"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no answer");
  }
}

// QCoreApplication::exit leaves every loop started later to return at once; the test
// program's later cases need them, and QCoreApplication::exec clears the request.
void ForgetTheExitRequest() {
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

TEST(CommandHold, AnExitAskedWhileAStepWaitsLetsTheCommandCompleteThenEndsTheRun) {
  std::vector<std::string> order;
  QDialog window;
  // The command, run by the window's modal run.
  QTimer::singleShot(0, &window, [&] {
    const CommandHold hold;
    std::promise<void> asked;
    QTimer::singleShot(0, [&] {
      QCoreApplication::exit(7);
      asked.set_value();
    });
    const std::future<void> exited = asked.get_future();
    RunServed([&] {
      ASSERT_EQ(exited.wait_for(30s), std::future_status::ready);
      // The step goes on; the window still answers what is posted to it.
      std::promise<void> answered;
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            order.push_back("served after the exit");
            answered.set_value();
          },
          Qt::QueuedConnection);
      EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
    });
    order.push_back("step ended");
    // A later step of the command, as a typing pause, is served too.
    QTimer::singleShot(0, [&] { order.push_back("served in the pause"); });
    ServedPause(20ms);
    order.push_back("command returned");
  });
  window.exec();
  order.push_back("window's run ended");
  EXPECT_EQ(order,
            (std::vector<std::string>{"served after the exit", "step ended", "served in the pause",
                                      "command returned", "window's run ended"}));
  EXPECT_EQ(ExitAskedInCommand(), 7);
  ForgetTheExitRequest();
}

TEST(AfterCommand, WaitsForTheCommandThatIsWaitingAndNotOtherwise) {
  std::vector<std::string> order;
  {
    const CommandHold hold;
    std::promise<void> left;
    // Served by the window's loop while the blocking step below waits.
    QTimer::singleShot(0, [&] {
      AfterCommand([&] { order.push_back("came forward"); });
      order.push_back("asked");
      left.set_value();
    });
    const std::future<void> asked = left.get_future();
    RunServed([&] { ASSERT_EQ(asked.wait_for(30s), std::future_status::ready); });
    order.push_back("command returned");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"asked", "command returned"}));
  EXPECT_EVENTUALLY(order.size() >= 3, 10000);
  EXPECT_EQ(order.back(), "came forward");

  AfterCommand([&] { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

}  // namespace
