// SPDX-License-Identifier: MIT
// Which windows come forward in which order, and in which state.
#include "app/ComeForward.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>

#include "support/QtWait.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace {

TEST(BringWindowsToFront, MainWindowFirstModalPanelLastMinimisedRestored) {
  QDialog main;
  main.showFullScreen();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QWidget other;
  other.show();
  QWidget hidden;
  QDialog panel(&main);
  panel.setWindowModality(Qt::ApplicationModal);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  main.setWindowState(main.windowState() | Qt::WindowMinimized);
  ASSERT_TRUE(main.isMinimized());

  const QList<QWidget*> order = BringWindowsToFront(&main);

  EXPECT_EQ(order, (QList<QWidget*>{&main, &other, &panel}));
  EXPECT_FALSE(main.isMinimized());
  EXPECT_TRUE(main.isFullScreen());
  EXPECT_EVENTUALLY_EQ(QApplication::activeWindow(), &panel, 5000);
}

TEST(BringWindowsToFront, LeavesNoActivationTokenInTheEnvironment) {
  QDialog main;
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  const ScopedEnvironment unset("XDG_ACTIVATION_TOKEN", nullptr);

  EXPECT_EQ(BringWindowsToFront(&main, "token-1"), QList<QWidget*>{&main});
  // A plug-in without activation leaves it unread; no child may inherit it.
  EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
}

}  // namespace
