// SPDX-License-Identifier: MIT
// The setup panel: preselection from the stored value, storing on OK, nothing
// on Escape, and how it looks and opens.
#include "ui/SetupDialog.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "WindowTest.h"
#include "ui/DialogTemplate.h"

namespace {

// Runs the setup panel against a registry kept in memory, reached through ConnectionSetting, and
// checks what it reads on opening and writes on closing. Run sets up the action first and then
// enters DoModal, which blocks, so the action works the panel from inside the modal loop and has
// to close it for Run to return. The preselection test shows the panel without a modal loop, since
// it only looks at the opening state.
class SetupDialogTest : public ::testing::Test {
 protected:
  // Runs the panel modally; `act` works the open panel.
  int Run(std::function<void(CSetupDialog&)> act) {
    CSetupDialog panel(setting, &owner);
    // Has to come before DoModal, which does not return until the panel closes. The references
    // captured stay valid because Run outlasts the loop.
    WhenModal([&](QWidget& modal) {
      EXPECT_EQ(&modal, &panel);
      act(panel);
    });
    return panel.DoModal();
  }
  static QComboBox* List(QWidget& panel) {
    return panel.findChild<QComboBox*>("IDC_CONNECTION_TYPE");
  }
  static void Press(Qt::Key key) {
    // Keys go to the widget that has the focus, as a user's would, so the test also covers how
    // Enter and Escape get from there to the panel.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key);
  }

  // Declared before the setting that refers to it, and so destroyed after it.
  MemoryRegistry registry;
  ConnectionSetting setting{registry};
  QWidget owner;
};

struct PreselectCase {
  const char* name;
  // Wider than the stored 32 bits, so that -1 can mean "no value" and still differ from
  // 0xFFFFFFFF.
  int64_t stored;  // -1: no value
  int index;
};

TEST_F(SetupDialogTest, PreselectsTheStoredChoice) {
  const PreselectCase cases[] = {
      {"nothing stored", -1, 0},     {"0", 0, 0}, {"1", 1, 1}, {"another program's 2", 2, 1},
      {"0xFFFFFFFF", 0xFFFFFFFF, 1},
  };
  for (const PreselectCase& c : cases) {
    SCOPED_TRACE(c.name);
    registry.keys.clear();
    if (c.stored >= 0) registry.SetDword(kKeyPath, kValueName, uint32_t(c.stored));
    CSetupDialog panel(setting);
    panel.show();
    QComboBox* list = List(panel);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(0), "Direct Connection");
    EXPECT_EQ(list->itemText(1), "System Proxy Settings");
    EXPECT_EQ(list->currentIndex(), c.index);
    EXPECT_EQ(registry.writes, 0);
    EXPECT_EQ(registry.openHandles, 0);
  }
}

struct OkCase {
  const char* name;
  int64_t stored;  // -1: no value, nor key
  int choose;      // -1: leave the selection
  Qt::Key key;     // Qt::Key_unknown: click OK
  int64_t expected;
};

// OK writes the index and not the number that was read: a stored 7 preselects 1, and OK without a
// change replaces the 7 by 1. An unchanged 1 still makes one write.
TEST_F(SetupDialogTest, OkStoresTheSelectedIndexEveryTime) {
  const OkCase cases[] = {
      {"first OK creates the key with 0", -1, -1, Qt::Key_unknown, 0},
      {"unchanged 1 is written again", 1, -1, Qt::Key_unknown, 1},
      {"another program's 7 becomes 1", 7, -1, Qt::Key_unknown, 1},
      {"changed to the system settings", 0, 1, Qt::Key_unknown, 1},
      {"changed to direct", 1, 0, Qt::Key_unknown, 0},
      {"Enter presses OK", 0, 1, Qt::Key_Return, 1},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.name);
    registry.keys.clear();
    registry.writes = 0;
    if (c.stored >= 0) registry.SetDword(kKeyPath, kValueName, uint32_t(c.stored));
    const int result = Run([&](CSetupDialog& panel) {
      // Changes the list alone; the registry keeps its old value until OK.
      if (c.choose >= 0) List(panel)->setCurrentIndex(c.choose);
      if (c.key == Qt::Key_unknown)
        QTest::mouseClick(panel.findChild<QPushButton*>("IDOK"), Qt::LeftButton);
      else
        Press(c.key);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(registry.writes, 1);
    EXPECT_EQ(registry.Dword(kKeyPath, kValueName), c.expected);
    EXPECT_EQ(registry.openHandles, 0);
  }
}

TEST_F(SetupDialogTest, EscapeStoresNothing) {
  registry.SetDword(kKeyPath, kValueName, 0);
  const int result = Run([](CSetupDialog& panel) {
    // Differs from the stored 0, so a value stored by mistake would show.
    List(panel)->setCurrentIndex(1);
    Press(Qt::Key_Escape);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(registry.writes, 0);
  EXPECT_EQ(registry.Dword(kKeyPath, kValueName), 0);
}

TEST_F(SetupDialogTest, OpensFramelessAtTemplateSizeCentredOverTheOwnerWithOkFocused) {
  owner.setGeometry(100, 100, 400, 300);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  // The checks below run inside the modal loop; this flag shows that they ran at all.
  bool checked = false;
  Run([&](CSetupDialog& panel) {
    checked = true;
    EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);
    const DialogUnits units(panel.font());
    // The template's client area inside a one-pixel border.
    EXPECT_EQ(panel.size(), units.ToPixels({0, 0, 140, 106}).size() + QSize(2, 2));
    // Allows for rounding when odd and even sizes are centred on each other.
    EXPECT_LE((panel.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(),
              2);

    const QList<QPushButton*> buttons = panel.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);  // no Cancel button
    QPushButton* ok = buttons.front();
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
    // Template positions start inside the border, hence the shift by one: at 7 x 13 base units, 90
    // and 88 give 158 and 143, and the button stands at (159, 144).
    EXPECT_EQ(ok->geometry(), units.ToPixels({90, 88, 45, 14}).translated(1, 1));
    EXPECT_EQ(panel.focusWidget(), ok);

    // The list lies inside the group frame and above it.
    auto* group = panel.findChild<QGroupBox*>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Connection Type");
    QComboBox* list = List(panel);
    EXPECT_TRUE(group->geometry().contains(list->geometry()));
    // Group and list overlap, so the stacking order decides which of them gets the mouse. The hit
    // may also be a part inside the list.
    QWidget* hit = panel.childAt(list->geometry().center());
    EXPECT_TRUE(hit == list || list->isAncestorOf(hit));

    // What the panel shows: the hidden label that names the list is not drawn.
    QList<QLabel*> labels = panel.findChildren<QLabel*>();
    labels.removeIf([](const QLabel* label) { return label->isHidden(); });
    // Orders the labels from top to bottom, so the texts can be compared as they are read on
    // screen, whatever order they were created in.
    std::sort(labels.begin(), labels.end(),
              [](const QLabel* a, const QLabel* b) { return a->y() < b->y(); });
    QStringList texts;
    const QLabel* logo = nullptr;
    for (const QLabel* label : labels) {
      if (!label->pixmap().isNull())
        logo = label;
      else
        texts << label->text();
    }
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->size(), QSize(32, 32));
    // The logo sits on the panel's own grey: no square of another colour behind it.
    const QImage shown = panel.grab().toImage();
    // The grabbed image is in device pixels and the position in layout units: at a ratio of 2,
    // (26, 30) is looked up at (52, 60).
    EXPECT_EQ(shown.pixelColor(logo->pos() * shown.devicePixelRatio()),
              panel.palette().color(QPalette::Window));
    // Only the corner comes from the template. Its 21 x 20 units would be 37 x 33 pixels at 7 x
    // 13, but the logo keeps its own 32 x 32.
    EXPECT_EQ(logo->pos(), units.ToPixels({14, 18, 21, 20}).topLeft() + QPoint(1, 1));
    EXPECT_EQ(texts, (QStringList{"Horvane v 1.0", "Sets the clock from the",
                                  "internet time service.", "horvane.example.org"}));
    // A text wider than its label would be cut off. The logo's label has no text and passes with a
    // width of 0.
    for (const QLabel* label : labels)
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    // Ends the modal loop, so it comes after the last check on the open panel.
    panel.reject();
  });
  EXPECT_TRUE(checked);
}

}  // namespace
