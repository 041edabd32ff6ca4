// SPDX-License-Identifier: MIT
// What a screen reader finds through the toolkit's accessibility: the windows'
// names, their controls' names and roles in the tab order, the log's text, and the
// panel's list named by its group frame.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "WindowTest.h"
#include "ui/ClockDialog.h"
#include "ui/CommandHold.h"
#include "ui/SetupDialog.h"

#include <gtest/gtest.h>

namespace {

using Read = std::vector<std::pair<QAccessible::Role, QString>>;

// The visible accessible children of `widget`, in the order a screen reader walks
// them.
std::vector<QAccessibleInterface*> ShownChildrenOf(QWidget& widget) {
  std::vector<QAccessibleInterface*> shown;
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&widget);
  if (window == nullptr) return shown;
  for (int i = 0; i < window->childCount(); ++i) {
    if (!window->child(i)->state().invisible) shown.push_back(window->child(i));
  }
  return shown;
}

// Their roles and names.
Read ChildrenOf(QWidget& widget) {
  Read read;
  for (QAccessibleInterface* child : ShownChildrenOf(widget))
    read.emplace_back(child->role(), child->text(QAccessible::Name));
  return read;
}

TEST(WindowAccessibility, MainWindowReadsInTabOrderAndItsLogAfterAGet) {
  FakeServices fakes;
  fakes.timePage.script = {FakeTimePageSource::Page(u"<b>12:34:56 UTC")};
  CClockDialog dialog(fakes.services);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&dialog);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->text(QAccessible::Name), "Horvane");
  EXPECT_EQ(ChildrenOf(dialog), (Read{{QAccessible::EditableText, "Log"},
                                      {QAccessible::Button, "GET"},
                                      {QAccessible::Button, "SET"},
                                      {QAccessible::Button, "SETUP"}}));
  // The same order as Tab walks.
  std::vector<QObject*> tabs;
  QWidget* const first = dialog.findChild<QWidget*>("IDC_LOG");
  QWidget* stop = first;
  do {
    if (stop->parentWidget() == &dialog && (stop->focusPolicy() & Qt::TabFocus))
      tabs.push_back(stop);
    stop = stop->nextInFocusChain();
  } while (stop != first);
  std::vector<QObject*> read;
  for (QAccessibleInterface* child : ShownChildrenOf(dialog)) read.push_back(child->object());
  EXPECT_EQ(read, tabs);

  QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GET"), Qt::LeftButton);
  QAccessibleTextInterface* log = window->child(0)->textInterface();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->text(0, log->characterCount()),
            "Connecting to the server...\nTime was successfully retrieved from the server:\n"
            "12:34:56 UTC\n");
}

TEST(WindowAccessibility, MainWindowIsBusyWhileACommandWaitsAndNotAfter) {
  FakeServices fakes;
  fakes.timePage.script = {FakeTimePageSource::Page(u"<b>12:34:56 UTC")};
  // The typing's pauses wait as the program's do, serving the window, only shorter.
  Services services{fakes.timePage, fakes.clock, fakes.zone, fakes.connectionSetting,
                    [](std::chrono::milliseconds) { ServedPause(std::chrono::milliseconds(1)); }};
  CClockDialog dialog(services);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&dialog);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Dialog);  // still read as the toolkit reads it
  EXPECT_FALSE(window->state().busy);

  // Only the command's waits serve timers until the click returns.
  std::vector<bool> meanwhile;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { meanwhile.push_back(window->state().busy); });
  sample.start(0);
  QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GET"), Qt::LeftButton);
  sample.stop();

  ASSERT_FALSE(meanwhile.empty());
  EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), false), 0);
  EXPECT_FALSE(window->state().busy);
  EXPECT_EQ(window->text(QAccessible::Name), "Horvane");
}

// Where a list's name is its label relation, the control's own name is its value.
#ifdef Q_OS_UNIX
const QString kListName = QStringLiteral("Direct Connection");
#else
const QString kListName = QStringLiteral("Connection Type");
#endif

TEST(WindowAccessibility, SetupPanelHasATitleAndItsListIsNamedByItsGroup) {
  FakeServices fakes;
  CSetupDialog panel(fakes.connectionSetting);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

  EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);  // still no title bar
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&panel);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->text(QAccessible::Name), "Horvane Setup");
  EXPECT_EQ(ChildrenOf(panel), (Read{{QAccessible::Button, "OK"},
                                     {QAccessible::ComboBox, kListName},
                                     {QAccessible::Grouping, "Connection Type"},
                                     {QAccessible::Graphic, "Horvane logo"},
                                     {QAccessible::StaticText, "Horvane v 1.0"},
                                     {QAccessible::StaticText, "Sets the clock from the"},
                                     {QAccessible::StaticText, "internet time service."},
                                     {QAccessible::StaticText, "horvane.example.org"}}));
  // The list is read with its group's caption: its name where names are taken from
  // the control, its label relation where they are taken from the label.
  QAccessibleInterface* list = ShownChildrenOf(panel).at(1);
  EXPECT_EQ(list->text(QAccessible::Value), "Direct Connection");
  QStringList labels;
  for (const auto& [label, relation] : list->relations(QAccessible::Label))
    labels << label->text(QAccessible::Name);
  EXPECT_EQ(labels, QStringList{"Connection Type"});
  panel.reject();
}

}  // namespace
