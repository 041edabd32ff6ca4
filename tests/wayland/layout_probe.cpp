// SPDX-License-Identifier: MIT
// Shows the main window on the platform the environment names (a Wayland compositor
// in the tests that start this program) and checks where its controls are, once the
// window system has given the window its size. A test program of its own: the tests
// that start it each pick the compositor, its screen and its scale.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "ui/ClockDialog.h"
#include "ui/WindowTest.h"

#include <gtest/gtest.h>

namespace {

QString Text(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

TEST(PhoneLayout, EveryControlLiesInsideTheWindowWithItsMargins) {
  FakeServices fake;
  CClockDialog dialog(fake.services);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 20000));
  QCoreApplication::processEvents();

  const QRect screen = dialog.screen()->geometry();
  std::printf("screen %s, window %s, scale %g\n", qPrintable(Text(screen)),
              qPrintable(Text(dialog.geometry())), dialog.devicePixelRatioF());
  // Maximised below the compositor's panel: the window is not the size it asked for.
  EXPECT_TRUE(dialog.isMaximized());
  EXPECT_LT(dialog.height(), screen.height());

  const QRect inside = dialog.rect().adjusted(5, 5, -5, -5);
  const struct {
    const char* name;
    QWidget* control;
  } controls[] = {{"SETUP", dialog.m_btnSetup},
                  {"GET", dialog.m_btnGet},
                  {"SET", dialog.m_btnSet},
                  {"log", dialog.m_editLog}};
  for (const auto& c : controls) {
    ASSERT_NE(c.control, nullptr) << c.name;
    EXPECT_TRUE(inside.contains(c.control->geometry()))
        << c.name << " at " << qPrintable(Text(c.control->geometry())) << " in a window of "
        << dialog.width() << "x" << dialog.height();
  }
  // SET and the log reach the right margin, the log the bottom one.
  EXPECT_EQ(dialog.m_btnSet->geometry().right(), inside.right());
  EXPECT_EQ(dialog.m_editLog->geometry().right(), inside.right());
  EXPECT_EQ(dialog.m_editLog->geometry().bottom(), inside.bottom());
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
