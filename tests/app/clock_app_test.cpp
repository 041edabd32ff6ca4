// SPDX-License-Identifier: MIT
// The application object: its name, the failure box of the dispatch, and the run
// of the main window.
//
// The application object of this program must be CClockApp itself, so the program
// brings its own entry in place of the shared one of the widget tests.
#include "app/ClockApp.h"
#include "support/QtWait.h"

#include <sys/stat.h>

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

CClockApp& App() {
  return *static_cast<CClockApp*>(QCoreApplication::instance());
}

// The test program's own file name, which the application takes as its name.
const QString kProgramName = QStringLiteral("app_clock_app_test");

// Qt's frames between the dispatch and a throwing slot are built without unwinding
// clean-ups, so each such exception leaves a few bytes of Qt's behind (an event copy,
// a guard). They are not the program's; the leak checker is told to overlook what is
// allocated while a command fails. Weak, so that a build without it links too.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

class FailingCommandScope {
 public:
  FailingCommandScope() {
    if (__lsan_disable != nullptr) __lsan_disable();
  }
  ~FailingCommandScope() {
    if (__lsan_enable != nullptr) __lsan_enable();
  }
  FailingCommandScope(const FailingCommandScope&) = delete;
  FailingCommandScope& operator=(const FailingCommandScope&) = delete;
};

struct Shown {
  QString caption;
  QString text;
};

}  // namespace

TEST(ClockAppName, IsTheExecutableFileNameWithoutFolderAndExtension) {
  struct Case {
    const char* path;
    const char* name;
  } const cases[] = {
      {"/usr/bin/horvane", "horvane"},
      {"/opt/a.b/horvane.bin", "horvane"},
      {"/opt/tools/my.clock.exe", "my.clock"},
      {"horvane", "horvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CClockApp::ApplicationNameOf(QString::fromLatin1(c.path)),
              QString::fromLatin1(c.name));
  }
  EXPECT_EQ(App().applicationName(), kProgramName);
}

class ClockAppDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    App().SetFailureNoticeForTesting([this](const QString& caption, const QString& text) {
      m_shown.push_back({caption, text});
    });
    {
      // What Qt keeps for the failing button (its guards) is left behind by the failure.
      FailingCommandScope failing;
      m_failing = new QPushButton(QStringLiteral("fail"), &m_window);
    }
    m_working = new QPushButton(QStringLiteral("work"), &m_window);
    m_working->move(0, 40);
    QObject::connect(m_failing, &QPushButton::clicked, [this] { m_throw(); });
    QObject::connect(m_working, &QPushButton::clicked, [this] { ++m_worked; });
    m_window.resize(200, 100);
    m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
  }
  void TearDown() override { App().SetFailureNoticeForTesting({}); }

  QWidget m_window;
  QPushButton* m_failing = nullptr;
  QPushButton* m_working = nullptr;
  std::function<void()> m_throw;
  std::vector<Shown> m_shown;
  int m_worked = 0;
};

TEST_F(ClockAppDispatch, ExceptionFromACommandIsShownAndTheWindowGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* text;
    bool queued;  // raised from a call the event loop delivers, not from a click
  } const cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, kCommandOutOfMemoryText, false},
      {"other failure, detail kept back",
       [] { throw std::runtime_error("internal detail 0x1234"); }, kCommandFailureText, false},
      {"not a standard exception", [] { throw 42; }, kCommandFailureText, false},
      {"out of memory in a queued call", [] { throw std::bad_alloc(); }, kCommandOutOfMemoryText,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_shown.clear();
    m_worked = 0;
    {
      FailingCommandScope failing;
      if (c.queued) {
        QMetaObject::invokeMethod(&m_window, c.fail, Qt::QueuedConnection);
        EXPECT_EVENTUALLY_EQ(m_shown.size(), size_t{1}, 5000);
      } else {
        m_throw = c.fail;
        QTest::mouseClick(m_failing, Qt::LeftButton);
      }
    }
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].caption, kProgramName);
    EXPECT_EQ(m_shown[0].text, QString::fromLatin1(c.text));
    EXPECT_TRUE(m_window.isVisible());
    QTest::mouseClick(m_working, Qt::LeftButton);
    EXPECT_EQ(m_worked, 1);
    EXPECT_EQ(m_shown.size(), 1u);
  }
}

TEST_F(ClockAppDispatch, FailureBoxIsACriticalMessageBoxOverTheWindow) {
  App().SetFailureNoticeForTesting({});
  m_throw = [] { throw std::bad_alloc(); };
  QString caption;
  QString text;
  bool critical = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    caption = box->windowTitle();
    text = box->text();
    critical = box->icon() == QMessageBox::Critical;
    box->done(QMessageBox::Ok);
  });
  closer.start(10);
  {
    FailingCommandScope failing;
    QTest::mouseClick(m_failing, Qt::LeftButton);
  }
  closer.stop();
  EXPECT_EQ(caption, kProgramName);
  EXPECT_EQ(text, QString::fromLatin1(kCommandOutOfMemoryText));
  EXPECT_TRUE(critical);
  EXPECT_TRUE(m_window.isVisible());
}

TEST(ClockAppRun, MainWindowRunsModallyAndClosingEndsTheRun) {
  struct Case {
    const char* name;
    void (QDialog::*close)();
  } const cases[] = {{"OK", &QDialog::accept}, {"Cancel", &QDialog::reject}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString className;
    bool modal = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(App().MainWindow());
      if (dialog == nullptr || !dialog->isVisible()) return;
      className = QString::fromLatin1(dialog->metaObject()->className());
      modal = QApplication::activeModalWidget() == dialog;
      (dialog->*c.close)();
    });
    closer.start(10);
    EXPECT_EQ(App().Run(), CClockApp::kNormalStatus);
    closer.stop();
    EXPECT_EQ(className, QStringLiteral("CClockDialog"));
    EXPECT_TRUE(modal);
    EXPECT_EQ(App().MainWindow(), nullptr);
  }
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings and the one-copy lock of this run stay in a folder of its own.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  const QByteArray config = (home.path() + QStringLiteral("/config")).toLocal8Bit();
  const QByteArray runtime = (home.path() + QStringLiteral("/run")).toLocal8Bit();
  ::mkdir(config.constData(), 0700);
  ::mkdir(runtime.constData(), 0700);
  qputenv("XDG_CONFIG_HOME", config);
  qputenv("XDG_RUNTIME_DIR", runtime);
  CClockApp app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
