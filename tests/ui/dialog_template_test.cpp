// SPDX-License-Identifier: MIT
// Templates as data, dialog units to pixels, the logo bitmap, the icon group and
// the sorted list.
#include "ui/DialogTemplate.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>

#include "WindowTest.h"
#include "ui/ClockDialog.h"
#include "ui/ResourceImages.h"

namespace {

// Holds the loaders of dialog resources to fixed expected values: templates parsed from JSON text,
// dialog units turned into pixels, the logo read from a DIB, the icon's sizes and the order of a
// combo box's entries. Tables of rows drive many of the checks, and SCOPED_TRACE names the row
// that failed. The templates are compared in dialog units as loaded, while the main window's test
// takes the same rectangles through DialogUnits to the widgets' geometry. The template and bitmap
// loaders answer an unknown number with an empty result, which is asked for as well as the good
// values.
struct UnitsCase {
  const char* name;
  int baseX, baseY;
  QRect dialogUnits;
  QRect pixels;
};

// Horizontal values scale by baseX / 4 and vertical ones by baseY / 8, each rounded by itself. At
// 6 x 13, x = 6 gives 9, y = 23 gives 37.375 and so 37, and width 143 gives 214.5 and so 215.
// Sizes are converted as sizes, not as the distance between converted edges: in the halves case
// width 3 gives 4.5 and so 5, where the edges 1 and 4 would give 2 and 6, hence 4.
TEST(DialogUnits, ConvertEachValueRoundedToNearest) {
  const UnitsCase cases[] = {
      {"log panel at 6 x 13 base units", 6, 13, {6, 23, 143, 100}, {9, 37, 215, 163}},
      {"log panel at 7 x 13 base units", 7, 13, {6, 23, 143, 100}, {11, 37, 250, 163}},
      {"setup panel size", 7, 13, {0, 0, 140, 106}, {0, 0, 245, 172}},
      {"halves round up", 6, 12, {1, 1, 3, 3}, {2, 2, 5, 5}},
      {"negative halves round away from zero", 6, 12, {-1, -1, 1, 1}, {-2, -2, 2, 2}},
  };
  for (const UnitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialogUnits(c.baseX, c.baseY).ToPixels(c.dialogUnits), c.pixels);
  }
}

TEST(DialogUnits, ControlsOpenAtTheirTemplateRectangles) {
  FakeServices fakes;
  CClockDialog dialog(fakes.services);  // not shown: the layout rule has not run
  // Taking the units from the dialog's own font lets the expected pixels follow the font in use;
  // fixed pixel values would hold for one font only.
  const DialogUnits units(dialog.font());
  const std::pair<const char*, QRect> controls[] = {{"IDC_LOG", {6, 23, 143, 100}},
                                                    {"IDC_GET", {82, 7, 31, 12}},
                                                    {"IDC_SET", {118, 7, 31, 12}},
                                                    {"IDC_SETUP", {6, 7, 36, 12}}};
  for (const auto& [name, rect] : controls) {
    SCOPED_TRACE(name);
    QWidget* control = dialog.findChild<QWidget*>(name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->geometry(), units.ToPixels(rect));
  }
}

struct ItemRow {
  int id;
  const char* name;
  const char* className;
  const char* text;
  // Number of a resource shown in place of text, such as 131 for the logo; 0 where the item names
  // no resource.
  int textResource;
  uint32_t style;
  QRect rect;
};

// Compares by position, since an id cannot pick out an item: six items of the setup panel share
// -1. The size check comes first and leaves the helper on a mismatch, so t.items[i] stays in
// range.
void ExpectItems(const DialogTemplate& t, const std::vector<ItemRow>& rows) {
  ASSERT_EQ(t.items.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + std::string(" #") + std::to_string(i + 1));
    const DialogItem& item = t.items[i];
    EXPECT_EQ(item.id, rows[i].id);
    EXPECT_EQ(item.name, rows[i].name);
    EXPECT_EQ(item.className, rows[i].className);
    EXPECT_EQ(item.text, rows[i].text);
    EXPECT_EQ(item.textResource, rows[i].textResource);
    EXPECT_EQ(item.style, rows[i].style);
    EXPECT_EQ(item.rect, rows[i].rect);
  }
}

TEST(DialogTemplates, MainWindowTemplate) {
  const std::optional<DialogTemplate> t = LoadDialogTemplate(102);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->style, 0x90C00048u);
  EXPECT_EQ(t->exStyle, 0x80040000u);
  EXPECT_EQ(t->rect, QRect(0, 0, 156, 129));
  EXPECT_EQ(t->caption, "Horvane");
  EXPECT_EQ(t->pointSize, 8);
  EXPECT_EQ(t->faceName, "MS Shell Dlg");
  ExpectItems(*t, {{1000, "IDC_LOG", "edit", "", 0, 0x50810844, {6, 23, 143, 100}},
                   {1004, "IDC_GET", "button", "GET", 0, 0x50010000, {82, 7, 31, 12}},
                   {1005, "IDC_SET", "button", "SET", 0, 0x50010000, {118, 7, 31, 12}},
                   {1006, "IDC_SETUP", "button", "SETUP", 0, 0x50010000, {6, 7, 36, 12}}});
}

TEST(DialogTemplates, SetupPanelTemplate) {
  const std::optional<DialogTemplate> t = LoadDialogTemplate(103);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->style, 0x80880848u);
  EXPECT_EQ(t->exStyle, 0u);
  EXPECT_EQ(t->rect, QRect(0, 0, 140, 106));
  EXPECT_EQ(t->caption, "");
  EXPECT_EQ(t->pointSize, 8);
  EXPECT_EQ(t->faceName, "MS Shell Dlg");
  const uint32_t text = 0x50020000;
  // The combo box reaches down to 66 + 35 = 101, past the group frame's end at 55 + 30 = 85,
  // because a combo box's height in a template includes its dropped-down list. The height is
  // therefore not that of the closed control.
  ExpectItems(*t,
              {{1, "IDOK", "button", "OK", 0, 0x50010001, {90, 88, 45, 14}},
               {1007, "IDC_CONNECTION_TYPE", "combobox", "", 0, 0x50210103, {10, 66, 120, 35}},
               {-1, "IDC_STATIC", "button", "Connection Type", 0, 0x50000007, {4, 55, 132, 30}},
               {-1, "IDC_STATIC", "static", "", 131, 0x5000080E, {14, 18, 21, 20}},
               {-1, "IDC_STATIC", "static", "Horvane v 1.0", 0, text, {48, 8, 82, 10}},
               {-1, "IDC_STATIC", "static", "Sets the clock from the", 0, text, {48, 24, 82, 10}},
               {-1, "IDC_STATIC", "static", "internet time service.", 0, text, {48, 34, 82, 10}},
               {-1, "IDC_STATIC", "static", "horvane.example.org", 0, text, {48, 44, 82, 10}}});
}

TEST(DialogTemplates, MalformedTextIsRefused) {
  const char* const cases[] = {
      "not json",
      R"({"style": "0x10", "rect": [0, 0, 1, 1]})",                       // no controls
      R"({"style": "ten", "rect": [0, 0, 1, 1], "controls": []})",        // style not a number
      R"({"style": "0x10", "rect": [0, 0, 1], "controls": []})",          // three values
      R"({"style": 0, "rect": [0, 0, 1, 1], "controls": [{"id": 1}]})",   // control without class
      R"({"style": 0, "rect": [-2147483648, 0, 0, 1], "controls": []})",  // wider than 16 bits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // A refusal is an empty optional, the same answer LoadDialogTemplate gives below for a number
    // it does not have.
    EXPECT_FALSE(ParseDialogTemplate(text));
  }
  EXPECT_FALSE(LoadDialogTemplate(999));
}

// Reads an unsigned little-endian number of up to four bytes, highest byte first: for 18 00 the 00
// goes in, then 0 << 8 | 0x18 makes 24. The cast to uint8_t keeps a byte of 0x80 or more from
// spreading its sign over the higher bits. The caller sees to it that offset + size lies within
// the bytes.
uint32_t Le(const QByteArray& bytes, int offset, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | uint8_t(bytes[offset + i]);
  return value;
}

TEST(LogoBitmap, IsA32PixelBottomUpDibOfTheClock) {
  QFile file(QStringLiteral(HORVANE_SOURCE_DIR "/res/logo.dib"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray dib = file.readAll();
  // A 40-byte header and 32 rows of 32 * 3 = 96 bytes: 40 + 3072. Rows of 96 are already a
  // multiple of four and need no padding. The check is fatal because the reads below rely on this
  // length.
  ASSERT_EQ(dib.size(), 3112);
  EXPECT_EQ(Le(dib, 0, 4), 40u);   // header size
  EXPECT_EQ(Le(dib, 4, 4), 32u);   // width
  EXPECT_EQ(Le(dib, 8, 4), 32u);   // height, positive: bottom-up
  EXPECT_EQ(Le(dib, 12, 2), 1u);   // planes
  EXPECT_EQ(Le(dib, 14, 2), 24u);  // bits per pixel
  EXPECT_EQ(Le(dib, 16, 4), 0u);   // uncompressed
  EXPECT_EQ(Le(dib, 32, 4), 0u);   // no colour table

  const QImage logo = LoadBitmapResource(131);
  ASSERT_EQ(logo.size(), QSize(32, 32));
  EXPECT_EQ(logo.pixelColor(0, 0), QColor(Qt::white));    // white background
  EXPECT_EQ(logo.pixelColor(16, 30), QColor(Qt::white));  // between the feet
  // Also shows that the bottom-up rows were turned over on loading, as an image left upside down
  // would have the knob near the bottom. The bounds ask for a tint, not for one exact colour.
  const QColor knob = logo.pixelColor(16, 1);             // gold, at the top
  EXPECT_GT(knob.red(), knob.blue() + 60);
  const QColor hands = logo.pixelColor(16, 16);  // red, in the middle
  EXPECT_GT(hands.red(), 180);
  EXPECT_LT(hands.green(), 80);
  // One byte short of the 40-byte header gives a null image.
  EXPECT_TRUE(ImageFromDib(dib.left(39)).isNull());
}

TEST(LogoBitmap, ShowsOnATransparentGroundSharpAtEveryScale) {
  for (const qreal ratio : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(ratio);
    const QPixmap logo = LoadBitmapForScreen(131, ratio);
    EXPECT_EQ(logo.deviceIndependentSize(), QSizeF(32, 32));  // the bitmap's size
    // The pixel count grows with the ratio, 48 x 48 at 1.5, while the size in layout units stays
    // 32 x 32.
    EXPECT_EQ(logo.size(), (QSizeF(32, 32) * ratio).toSize());
    const QImage pixels = logo.toImage();
    EXPECT_EQ(pixels.pixelColor(0, 0).alpha(), 0);  // the corner lets the panel through
    EXPECT_EQ(pixels.pixelColor(pixels.width() / 2, pixels.height() - 2).alpha(), 0);
    const QColor hands = pixels.pixelColor(pixels.width() / 2, pixels.height() / 2);
    EXPECT_GT(hands.red(), 180);
    EXPECT_LT(hands.green(), 80);
  }
  EXPECT_TRUE(LoadBitmapForScreen(999, 1.0).isNull());
}

TEST(AppIcon, HoldsThreeSizes) {
  const QIcon icon = LoadIconResource(128);
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}}));
}

TEST(ComboAddString, SortedListsPlaceEntriesIgnoringCase) {
  QComboBox sorted;
  // Set before the first add, so that each entry is placed by the sorted rule. Comparing by
  // character code would put "Gamma" first, as capitals come before small letters; ignoring case
  // puts it after "delta".
  sorted.setProperty("sorted", true);
  QComboBox plain;
  for (const char* text : {"beta", "alpha", "Gamma", "delta"}) {
    ComboAddString(sorted, text);
    ComboAddString(plain, text);
  }
  const auto entries = [](const QComboBox& combo) {
    QStringList list;
    for (int i = 0; i < combo.count(); ++i) list << combo.itemText(i);
    return list;
  };
  EXPECT_EQ(entries(sorted), (QStringList{"alpha", "beta", "delta", "Gamma"}));
  EXPECT_EQ(entries(plain), (QStringList{"beta", "alpha", "Gamma", "delta"}));
}

}  // namespace
