// SPDX-License-Identifier: MIT
// The main window: layout rule, colours, opening, keys, and the three commands
// reached by clicks against fake services.
#include "ui/ClockDialog.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <new>

#include "WindowTest.h"
#include "buildconfig/BuildConfig.h"
#include "support/QtWait.h"
#include "ui/DialogTemplate.h"
#include "ui/SetupDialog.h"

namespace {

// Drives the real main window with simulated clicks and keys while its services are fakes that
// record what was asked of them. Open() builds and shows the window and looks up its controls by
// object name, so it has to run before a test uses log, get, set or setup. A simulated click
// returns only when the command has finished, which lets the checks follow at once. A command that
// opens a modal window blocks inside the click, so WhenModal has to be set up before it.
class ClockDialogTest : public ::testing::Test {
 protected:
  void Open() {
    // Calling Open() again replaces the window, and the control pointers are looked up afresh
    // because the old ones die with it.
    dialog = std::make_unique<CClockDialog>(fakes.services);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    log = dialog->findChild<QPlainTextEdit*>("IDC_LOG");
    get = dialog->findChild<QPushButton*>("IDC_GET");
    set = dialog->findChild<QPushButton*>("IDC_SET");
    setup = dialog->findChild<QPushButton*>("IDC_SETUP");
    ASSERT_TRUE(log && get && set && setup);
  }
  std::u16string Log() const { return PanelText(log); }

  // Declared before dialog and therefore destroyed after it: the window is built on these services
  // and must not outlive them.
  FakeServices fakes;
  std::unique_ptr<CClockDialog> dialog;
  QPlainTextEdit* log = nullptr;
  QPushButton* get = nullptr;
  QPushButton* set = nullptr;
  QPushButton* setup = nullptr;
};

struct LayoutCase {
  const char* name;
  int cx, cy;
  QRect log, set, get, setup;
};

TEST_F(ClockDialogTest, EverySizeChangePlacesTheControlsByTheRule) {
  Open();
  const LayoutCase cases[] = {
      {"opening size",
       240,
       268,
       {5, 30, 230, 233},
       {185, 5, 50, 20},
       {130, 5, 50, 20},
       {5, 5, 50, 20}},
      {"wider: GET and SET move",
       400,
       268,
       {5, 30, 390, 233},
       {345, 5, 50, 20},
       {290, 5, 50, 20},
       {5, 5, 50, 20}},
      {"taller: only the log grows",
       240,
       500,
       {5, 30, 230, 465},
       {185, 5, 50, 20},
       {130, 5, 50, 20},
       {5, 5, 50, 20}},
      {"110 wide: GET at 0",
       110,
       100,
       {5, 30, 100, 65},
       {55, 5, 50, 20},
       {0, 5, 50, 20},
       {5, 5, 50, 20}},
      {"below 110: GET left of the window",
       100,
       100,
       {5, 30, 90, 65},
       {45, 5, 50, 20},
       {-10, 5, 50, 20},
       {5, 5, 50, 20}},
      // Passed on as computed: the log gets a negative width and height.
      {"tiny: the log collapses",
       8,
       30,
       {5, 30, -2, -5},
       {-47, 5, 50, 20},
       {-102, 5, 50, 20},
       {5, 5, 50, 20}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    dialog->resize(c.cx, c.cy);
    EXPECT_EVENTUALLY_EQ(dialog->size(), QSize(c.cx, c.cy), 5000);
    EXPECT_EQ(log->geometry(), c.log);
    EXPECT_EQ(set->geometry(), c.set);
    EXPECT_EQ(get->geometry(), c.get);
    EXPECT_EQ(setup->geometry(), c.setup);
  }
}

// Icon themes made up for the test, so that what this machine has installed does not
// count; the theme's own search path and name come back afterwards.
class IconThemeTest : public ClockDialogTest {
 protected:
  // Builds two search folders: one without any theme, and one whose hicolor theme holds a single
  // 48x48 icon named after kAppId.
  void SetUp() override {
    ASSERT_TRUE(themes.isValid());
    QDir(themes.path()).mkpath(QStringLiteral("empty"));
    QDir(themes.path()).mkpath(QStringLiteral("installed/hicolor/48x48/apps"));
    QFile index(themes.filePath(QStringLiteral("installed/hicolor/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // A theme's icons are looked up through the directories its index lists, so the folder named
    // here has to match the one created above.
    index.write(
        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
        "[48x48/apps]\nSize=48\nType=Fixed\n");
    // Closing writes the buffered text to disk before Qt reads the theme.
    index.close();
    QImage(48, 48, QImage::Format_ARGB32)
        .save(themes.filePath(QStringLiteral("installed/hicolor/48x48/apps/%1.png").arg(kAppId)));
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(savedPaths);
    QIcon::setThemeName(savedName);
  }
  QTemporaryDir themes;
  // Filled in when the fixture is constructed, before SetUp and the test change anything, so these
  // are the values of the machine.
  const QStringList savedPaths = QIcon::themeSearchPaths();
  const QString savedName = QIcon::themeName();
};

TEST_F(IconThemeTest, TheWindowTakesTheThemesIconWhereInstalledElseItsOwn) {
  const struct {
    const char* name;
    const char* folder;
    QList<QSize> sizes;
  } cases[] = {
      {"not installed: the built-in three", "empty", {{16, 16}, {24, 24}, {32, 32}}},
      {"installed: the theme's", "installed", {{48, 48}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The theme is chosen before Open(), so that the window is created under it.
    QIcon::setThemeSearchPaths({themes.filePath(QString::fromLatin1(c.folder))});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    Open();
    // In the installed case 48x48 must be the only size, which shows that the theme's icon
    // replaces the built-in ones and is not added to them.
    EXPECT_EQ(dialog->windowIcon().availableSizes(), c.sizes);
    dialog.reset();
  }
}

TEST_F(ClockDialogTest, OpensAsADesktopWindowWithTheIconAndTheLogFocused) {
  Open();
  EXPECT_EQ(dialog->size(), CClockDialog::kDesktopClientSize);
  EXPECT_EQ(dialog->windowTitle(), "Horvane");
  EXPECT_TRUE(dialog->windowFlags() & Qt::Window);
  EXPECT_EVENTUALLY_EQ(dialog->focusWidget(), log, 5000);

  // Read-only but selectable, wrapping, without scroll bars.
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_TRUE(log->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QTest::keyClicks(log, "typed");
  EXPECT_EQ(Log(), u"");

  // Tab walks log, GET, SET, SETUP.
  for (QWidget* next : std::vector<QWidget*>{get, set, setup, log}) {
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dialog->focusWidget(), next);
  }
}

TEST(ClockDialogScreen, HandheldSizedScreensAreFilled) {
  // The cases fit a limit of 480 on the shorter side and 800 on the longer, in either orientation:
  // 481x640 misses it by one pixel on the shorter side, 480x801 by one on the longer.
  const std::pair<QSize, bool> cases[] = {
      {{240, 320}, true},  {{480, 800}, true},  {{800, 480}, true},  {{480, 640}, true},
      {{481, 640}, false}, {{480, 801}, false}, {{800, 600}, false}, {{1280, 1024}, false},
  };
  for (const auto& [size, handheld] : cases) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    EXPECT_EQ(CClockDialog::IsHandheldScreen(size), handheld);
  }
}

TEST_F(ClockDialogTest, OnlyTheDialogsOwnBackgroundIsLightYellow) {
  Open();
  for (int kind = CTLCOLOR_MSGBOX; kind <= CTLCOLOR_STATIC; ++kind) {
    SCOPED_TRACE(kind);
    CtlColorContext base;
    // The default answer for the same control and kind is the yardstick: for every kind except
    // CTLCOLOR_DLG both the brush and the whole context must equal it.
    const QBrush baseBrush = DefaultCtlColor(base, log, kind);
    CtlColorContext dc;
    const QBrush brush = dialog->OnCtlColor(dc, log, kind);
    if (kind == CTLCOLOR_DLG) {
      EXPECT_EQ(brush, QBrush(QColor(255, 255, 220)));
      EXPECT_EQ(dc.bkColor, QColor(255, 255, 220));
      EXPECT_EQ(dc.textColor, QColor(0, 0, 100));
      EXPECT_TRUE(dc.transparent);
    } else {
      EXPECT_EQ(brush, baseBrush);
      EXPECT_EQ(dc, base);
    }
  }

  // As painted: the dialog between its controls, the log panel as the platform has it.
  const QImage shot = dialog->grab().toImage();
  // Row 27 lies in the gap between the buttons, which end at 25, and the log, which starts at 30.
  // The point (100, 150) is well inside the log.
  EXPECT_EQ(shot.pixelColor(3, 27), QColor(255, 255, 220));
  EXPECT_EQ(shot.pixelColor(100, 150), log->palette().color(QPalette::Base));
}

TEST_F(ClockDialogTest, BackgroundBrushIsEmptyUntilTheWindowOpens) {
  // A second window that is built but never shown, in place of the fixture's own.
  CClockDialog closed(fakes.services);
  CtlColorContext dc;
  EXPECT_EQ(closed.OnCtlColor(dc, &closed, CTLCOLOR_DLG).style(), Qt::NoBrush);
}

struct GetCase {
  const char* name;
  TimePage page;
  std::u16string log;
};

TEST_F(ClockDialogTest, GetShowsTheQueryOutcomeAndLeavesTheClock) {
  Open();
  const GetCase cases[] = {
      {"reportable stamp", FakeTimePageSource::Page(u"<b>12:34:56 UTC</b>"),
       u"Connecting to the server...\r\nTime was successfully retrieved from the server:\r\n"
       u"12:34:56 UTC\r\n"},
      {"found, not reportable", FakeTimePageSource::Page(u"<b>xyz UTC"),
       u"Connecting to the server...\r\n"},
      {"no marker", FakeTimePageSource::Page(u"<html>nothing</html>"),
       u"Connecting to the server...\r\nReceived Date/Time stamp is not valid\r\n"},
      {"session fails", FakeTimePageSource::Failure(FetchStatus::SessionFailed),
       u"Connecting to the server...\r\nCannot start the Internet Session\r\n"},
      {"connect fails", FakeTimePageSource::Failure(FetchStatus::ConnectFailed),
       u"Connecting to the server...\r\nCannot connect to the server: time.horvane.test\r\n"},
      {"read fails", FakeTimePageSource::Failure(FetchStatus::ReadFailed),
       u"Connecting to the server...\r\nCannot read the data.\r\n"
       u"Check the Internet connection and try again\r\n"},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One window serves all cases, so comparing the whole log also shows that each GET removes the
    // text of the case before it.
    fakes.timePage.script = {c.page};
    fakes.timePage.accessTypes.clear();
    QTest::mouseClick(get, Qt::LeftButton);
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(fakes.timePage.accessTypes.size(), 1u);
  }
  // None of the outcomes above, including the successful one, may touch the clock.
  EXPECT_TRUE(fakes.clock.setCalls.empty());
}

TEST_F(ClockDialogTest, SetSetsTheClockAndReplacesTheLog) {
  // The clock starts at 12:30:00 and the fake zone has offset 0, so the page's 12:34:56 UTC is
  // also the local time expected under "Time after".
  fakes.clock.localTime = LocalTime(2024, 5, 6, 1, 12, 30, 0);
  fakes.timePage.script = {FakeTimePageSource::Page(u"<b>12:34:56 UTC")};
  fakes.registry.SetDword(kKeyPath, kValueName, 1);  // SET ignores the setting
  Open();
  QTest::mouseClick(get, Qt::LeftButton);
  QTest::mouseClick(set, Qt::LeftButton);
  // GET follows the stored 1 and asks with access type 0; SET then asks with 1 in spite of it.
  EXPECT_EQ(fakes.timePage.accessTypes, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(fakes.clock.setCalls.size(), 1u);
  // Both commands fetched the page, yet the retrieval lines stand here once: SET's text has taken
  // the place of GET's.
  EXPECT_EQ(Log(),
            u"Connecting to the server...\r\nTime was successfully retrieved from the server:\r\n"
            u"12:34:56 UTC\r\n---------------------------------\r\nSynchronizing...\r\n"
            u"Time was successfully synchronized\r\nTime before: 12:30:00\r\n"
            u"Time after: 12:34:56\r\n");
}

struct AccessCase {
  const char* name;
  // Wider than the stored DWORD, so that 0xFFFFFFFF remains a real value and is not mistaken for
  // the -1.
  int64_t stored;  // -1: no value
  int32_t accessType;
};

TEST_F(ClockDialogTest, GetsAccessTypeFollowsTheStoredSetting) {
  const AccessCase cases[] = {
      {"nothing stored: direct", -1, 1},
      {"0: direct", 0, 1},
      {"1: system settings", 1, 0},
      {"any other number: system settings", 0xFFFFFFFF, 0},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.registry.keys.clear();
    if (c.stored >= 0) fakes.registry.SetDword(kKeyPath, kValueName, uint32_t(c.stored));
    fakes.timePage.accessTypes.clear();
    // A new window for each case, because the stored setting has to be picked up as the window
    // opens.
    Open();
    EXPECT_EQ(dialog->m_bDirectConnection, c.accessType);
    QTest::mouseClick(get, Qt::LeftButton);
    EXPECT_EQ(fakes.timePage.accessTypes, std::vector<int32_t>{c.accessType});
    // Every registry key opened for reading the setting has been closed again.
    EXPECT_EQ(fakes.registry.openHandles, 0);
  }
}

TEST_F(ClockDialogTest, SetupReReadsTheSettingOnlyAfterOk) {
  Open();
  QTest::mouseClick(get, Qt::LeftButton);
  const std::u16string before = Log();
  // OK with the system settings chosen: the next GET uses them.
  WhenModal([](QWidget& panel) {
    auto* combo = panel.findChild<QComboBox*>("IDC_CONNECTION_TYPE");
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(1);
    QTest::mouseClick(panel.findChild<QPushButton*>("IDOK"), Qt::LeftButton);
  });
  // This click returns only after the panel has closed, so the stored value and the flag can be
  // checked right behind it.
  QTest::mouseClick(setup, Qt::LeftButton);
  EXPECT_EQ(fakes.registry.Dword(kKeyPath, kValueName), 1);
  EXPECT_EQ(dialog->m_bDirectConnection, 0);
  EXPECT_EQ(Log(), before);  // the panel leaves the log alone

  // Another program stores 0; the panel shows it, but Escape stores nothing and
  // the window keeps its flag.
  fakes.registry.SetDword(kKeyPath, kValueName, 0);
  // Counted after SetDword, which does not add to writes, so any difference later would come from
  // the panel.
  const int writes = fakes.registry.writes;
  int shown = -1;
  WhenModal([&shown](QWidget& panel) {
    shown = panel.findChild<QComboBox*>("IDC_CONNECTION_TYPE")->currentIndex();
    // The key goes where a user's would, to the focused control; the panel itself is the fallback
    // when the application has no focus widget.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &panel,
                    Qt::Key_Escape);
  });
  QTest::mouseClick(setup, Qt::LeftButton);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(fakes.registry.writes, writes);
  // The registry now says 0, which would read back as a direct connection and set the flag to 1.
  // That it is still 0 shows that the setting was not read again.
  EXPECT_EQ(dialog->m_bDirectConnection, 0);
  QTest::mouseClick(get, Qt::LeftButton);
  // The first GET ran before SETUP with the direct default, the second with the setting confirmed
  // by OK.
  EXPECT_EQ(fakes.timePage.accessTypes, (std::vector<int32_t>{1, 0}));
}

TEST_F(ClockDialogTest, ReturnPressesTheFocusedButtonAndNothingElse) {
  Open();
  struct Case {
    QWidget* focus;
    size_t fetches;  // GET and SET each fetch once
    bool panel;      // SETUP opens its panel
  } const cases[] = {{log, 0, false}, {get, 1, false}, {set, 1, false}, {setup, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus->objectName().toStdString());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      fakes.timePage.script = {FakeTimePageSource::Page(u"<b>12:34:56 UTC")};
      fakes.timePage.accessTypes.clear();
      bool opened = false;
      if (c.panel) {
        // Set up only where a panel is expected: without a modal window it would report a failure
        // after five seconds. The panel must be rejected, or the key press below would never
        // return.
        WhenModal([&](QWidget& panel) {
          opened = true;
          static_cast<QDialog&>(panel).reject();
        });
      }
      c.focus->setFocus();
      QTest::keyClick(c.focus, key);
      EXPECT_EQ(fakes.timePage.accessTypes.size(), c.fetches);
      EXPECT_EQ(opened, c.panel);
    }
  }
  // A dialog can take Return as a command to close; after all these presses the window is still
  // open.
  EXPECT_TRUE(dialog->isVisible());
  // None is the default: with the focus elsewhere, Return presses nothing.
  log->setFocus();
  // A push button in a dialog can become the default when it gains the focus, so this is checked
  // with the focus on the log.
  for (QPushButton* button : {get, set, setup}) EXPECT_FALSE(button->isDefault());
}

TEST_F(ClockDialogTest, EscapeEndsTheWindow) {
  Open();
  // Sent to the log, which has the focus at the start, so the key has to get past the read-only
  // text to the dialog.
  QTest::keyClick(log, Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(ClockDialogTest, ClicksDuringACommandRunAfterIt) {
  fakes.timePage.script = {FakeTimePageSource::Page(u"<b>12:34:56 UTC")};
  Open();
  bool posted = false;
  size_t fetchesWhileTyping = 0;
  fakes.onPause = [&] {
    if (!posted) {
      posted = true;
      const QPointF centre = QRectF(set->rect()).center();
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(
            set, new QMouseEvent(type, centre, set->mapToGlobal(centre), Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier));
    }
    fetchesWhileTyping = std::max(fetchesWhileTyping, fakes.timePage.accessTypes.size());
  };
  QTest::mouseClick(get, Qt::LeftButton);
  EXPECT_EQ(fetchesWhileTyping, 1u);  // SET did not start inside GET
  EXPECT_EQ(fakes.timePage.accessTypes.size(), 1u);
  EXPECT_EVENTUALLY_EQ(fakes.timePage.accessTypes.size(), size_t(2), 5000);
  EXPECT_EQ(fakes.clock.setCalls.size(), 1u);
}

// A time service whose fetch runs out of memory.
class ExhaustedTimePage final : public ITimePageSource {
 public:
  TimePage FetchTimePage(int32_t) override { throw std::bad_alloc(); }
  std::u16string HostName() const override { return u"time.horvane.test"; }
};

TEST_F(ClockDialogTest, FailureEscapingACommandIsShownAndTheWindowStays) {
  ExhaustedTimePage exhausted;
  // The same fakes as elsewhere except for the page source, which throws on every fetch.
  Services services{exhausted, fakes.clock, fakes.zone, fakes.connectionSetting,
                    fakes.services.pause};
  CClockDialog window(services);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QString caption, text;
  WhenModal([&](QWidget& modal) {
    // Caption and text are copied while the box is still open. Whatever modal window appears is
    // then rejected, so that the click below can return.
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) {
      caption = box->windowTitle();
      text = box->text();
    }
    static_cast<QDialog&>(modal).reject();
  });
  QTest::mouseClick(window.findChild<QPushButton*>("IDC_GET"), Qt::LeftButton);
  // An exception must not pass through Qt's event handling, so the command has to catch it and
  // turn it into this message.
  EXPECT_EQ(text, "Out of memory.");
  EXPECT_EQ(caption, QCoreApplication::applicationName());
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
