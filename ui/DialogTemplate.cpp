// SPDX-License-Identifier: MIT
// Builds windows from the dialog templates in res/: the same controls, styles
// and dialog-unit rectangles the handheld's resource compiler would produce.
#include "ui/DialogTemplate.h"

#include "ui/ResourceImages.h"

#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <algorithm>

namespace {

const char* const kControlIdProperty = "controlId";

// The platform's rounding multiply-divide: to nearest, halves away from zero.
int MulDiv(int number, int numerator, int denominator) {
  const int64_t product = static_cast<int64_t>(number) * numerator;
  const int64_t half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : -((-product + half) / denominator));
}

std::optional<uint32_t> ReadStyle(const QJsonValue& value) {
  if (value.isUndefined()) return 0u;
  if (value.isDouble()) return static_cast<uint32_t>(value.toInteger());
  if (!value.isString()) return std::nullopt;
  bool ok = false;
  const uint32_t style = value.toString().toUInt(&ok, 0);
  return ok ? std::optional<uint32_t>(style) : std::nullopt;
}

std::optional<QRect> ReadRect(const QJsonValue& value) {
  const QJsonArray array = value.toArray();
  if (array.size() != 4) return std::nullopt;
  // Templates hold coordinates as signed 16-bit numbers; anything wider would also
  // overflow the rectangle's right and bottom edges.
  for (const QJsonValue v : array)
    if (!v.isDouble() || v.toDouble() < -32768 || v.toDouble() > 32767) return std::nullopt;
  return QRect(array[0].toInt(), array[1].toInt(), array[2].toInt(), array[3].toInt());
}

std::optional<DialogItem> ReadItem(const QJsonObject& object) {
  DialogItem item;
  const std::optional<uint32_t> style = ReadStyle(object.value("style"));
  const std::optional<QRect> rect = ReadRect(object.value("rect"));
  if (!style || !rect || !object.value("class").isString() || !object.value("id").isDouble())
    return std::nullopt;
  item.id = object.value("id").toInt();
  item.name = object.value("name").toString();
  item.className = object.value("class").toString().toLower();
  item.style = *style;
  item.rect = *rect;
  const QJsonValue text = object.value("text");
  if (text.isDouble())
    item.textResource = text.toInt();  // given by number, as an ordinal
  else
    item.text = text.toString();
  return item;
}

// Return and Enter press the focused push button, as on every desktop and under the
// dialog manager the templates come from.
class FocusedReturnButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

void SetUpEdit(QWidget& dialog, const DialogItem& item, QWidget*& widget) {
  if (!(item.style & ES_MULTILINE)) {
    auto* line = new QLineEdit(item.text, &dialog);
    line->setReadOnly(item.style & ES_READONLY);
    line->setFrame(item.style & WS_BORDER);
    widget = line;
    return;
  }
  auto* edit = new QPlainTextEdit(&dialog);
  edit->setPlainText(item.text);
  if (item.style & ES_READONLY) {
    edit->setReadOnly(true);
    // Read-only to the user, yet the text can be selected and the caret moved.
    edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  edit->setVerticalScrollBarPolicy((item.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                             : Qt::ScrollBarAlwaysOff);
  edit->setHorizontalScrollBarPolicy((item.style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                               : Qt::ScrollBarAlwaysOff);
  // Without horizontal scrolling the lines wrap at the panel's width.
  if (item.style & (WS_HSCROLL | ES_AUTOHSCROLL)) {
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  } else {
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  }
  if (item.style & WS_BORDER) {
    edit->setFrameStyle(QFrame::Box | QFrame::Plain);
    edit->setLineWidth(1);
  } else {
    edit->setFrameStyle(QFrame::NoFrame);
  }
  edit->setTabChangesFocus(true);  // Tab walks the dialog's tab stops
  widget = edit;
}

QWidget* CreateItem(QWidget& dialog, const DialogItem& item) {
  QWidget* widget = nullptr;
  bool takesFocus = false;
  if (item.className == "button") {
    if ((item.style & BS_TYPEMASK) == BS_GROUPBOX) {
      widget = new QGroupBox(item.text, &dialog);
      // A frame only: what lies inside it takes the pointer.
      widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    } else {
      auto* button = new FocusedReturnButton(item.text, &dialog);
      // Return and Enter elsewhere press the BS_DEFPUSHBUTTON, if there is one; no
      // button becomes the default by having the focus.
      button->setAutoDefault(false);
      button->setDefault((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      widget = button;
      takesFocus = true;
    }
  } else if (item.className == "edit") {
    SetUpEdit(dialog, item, widget);
    takesFocus = true;
  } else if (item.className == "combobox") {
    auto* combo = new QComboBox(&dialog);
    combo->setProperty("sorted", bool(item.style & CBS_SORT));
    widget = combo;
    takesFocus = true;
  } else if (item.className == "static") {
    auto* label = new QLabel(&dialog);
    const uint32_t type = item.style & SS_TYPEMASK;
    if (type == SS_BITMAP) {
      label->setPixmap(LoadBitmapForScreen(item.textResource, dialog.devicePixelRatioF()));
    } else {
      label->setTextFormat(Qt::PlainText);
      label->setText(item.text);
      // Left, centred and right text wrap at word boundaries; drawn from the top.
      const Qt::Alignment horizontal = type == SS_CENTER  ? Qt::AlignHCenter
                                       : type == SS_RIGHT ? Qt::AlignRight
                                                          : Qt::AlignLeft;
      label->setAlignment(horizontal | Qt::AlignTop);
      label->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
    }
    widget = label;
  } else {
    widget = new QWidget(&dialog);  // a class this program never uses: a blank place
  }

  widget->setObjectName(item.name);
  widget->setProperty(kControlIdProperty, item.id);
  if (takesFocus)
    widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
  widget->setEnabled(!(item.style & WS_DISABLED));
  if (!(item.style & WS_VISIBLE)) widget->hide();
  return widget;
}

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();

  DialogTemplate result;
  const std::optional<uint32_t> style = ReadStyle(object.value("style"));
  const std::optional<uint32_t> exStyle = ReadStyle(object.value("exStyle"));
  const std::optional<QRect> rect = ReadRect(object.value("rect"));
  if (!style || !exStyle || !rect || !object.value("controls").isArray()) return std::nullopt;
  result.id = object.value("template").toInt();
  result.name = object.value("name").toString();
  result.style = *style;
  result.exStyle = *exStyle;
  result.rect = *rect;
  result.caption = object.value("caption").toString();
  const QJsonObject font = object.value("font").toObject();
  result.pointSize = font.value("points").toInt(8);
  result.faceName = font.value("face").toString();
  for (const QJsonValue control : object.value("controls").toArray()) {
    std::optional<DialogItem> item = ReadItem(control.toObject());
    if (!item) return std::nullopt;
    result.items.push_back(std::move(*item));
  }
  return result;
}

std::optional<DialogTemplate> LoadDialogTemplate(int id) {
  EnsureResources();
  QFile file(QStringLiteral(":/dialog/%1").arg(id));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return ParseDialogTemplate(file.readAll());
}

QFont DialogFont(const DialogTemplate& dialogTemplate) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (!(dialogTemplate.style & DS_SETFONT)) return font;
  const QString face = dialogTemplate.faceName;
  if (!face.isEmpty() && !face.startsWith(QLatin1String("MS Shell Dlg"))) font.setFamily(face);
  if (dialogTemplate.pointSize > 0) font.setPointSize(dialogTemplate.pointSize);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  m_baseX = (width / 26 + 1) / 2;
  m_baseY = metrics.height();
}

int DialogUnits::X(int dialogUnits) const {
  return MulDiv(dialogUnits, m_baseX, 4);
}
int DialogUnits::Y(int dialogUnits) const {
  return MulDiv(dialogUnits, m_baseY, 8);
}

QRect DialogUnits::ToPixels(const QRect& dialogUnits) const {
  return QRect(X(dialogUnits.x()), Y(dialogUnits.y()), X(dialogUnits.width()),
               Y(dialogUnits.height()));
}

QPoint SetUpDialogWindow(QWidget& dialog, const DialogTemplate& dialogTemplate) {
  const uint32_t style = dialogTemplate.style;
  dialog.setWindowTitle(dialogTemplate.caption);
  dialog.setFont(DialogFont(dialogTemplate));
  if ((style & WS_CAPTION) == WS_CAPTION) {
    Qt::WindowFlags flags = (dialogTemplate.exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    flags |= Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint;
    if (dialogTemplate.exStyle & WS_EX_APPWINDOW) flags |= Qt::WindowMinMaxButtonsHint;
    dialog.setWindowFlags(flags);
    return QPoint(0, 0);
  }
  dialog.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  return (style & WS_BORDER) ? QPoint(1, 1) : QPoint(0, 0);
}

void PaintDialogBorder(QWidget& dialog, QPainter& painter) {
  painter.setPen(QPen(dialog.palette().color(QPalette::WindowText), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(dialog.rect().adjusted(0, 0, -1, -1));
}

void CreateDialogItems(QWidget& dialog, const DialogTemplate& dialogTemplate,
                       const DialogUnits& units, QPoint origin) {
  std::vector<QWidget*> created;
  for (const DialogItem& item : dialogTemplate.items) {
    QWidget* widget = CreateItem(dialog, item);
    QRect rect = units.ToPixels(item.rect).translated(origin);
    if (item.className == "combobox") {
      // The template's height includes the dropped-down list; closed, the list
      // is as tall as its font makes it.
      rect.setHeight(widget->sizeHint().height());
    } else if (item.className == "static" && (item.style & SS_TYPEMASK) == SS_BITMAP) {
      // A bitmap static takes the size of its bitmap.
      if (const QPixmap pixmap = static_cast<QLabel*>(widget)->pixmap(); !pixmap.isNull())
        rect.setSize(pixmap.deviceIndependentSize().toSize());
    }
    widget->setGeometry(rect);
    created.push_back(widget);
  }
  // Nothing is raised: the children's order, which is what a screen reader walks,
  // stays the template's tab order. A group frame lends its caption to the controls
  // inside it as the label they are read with: as their name, and as the label
  // relation (a hidden label with them as buddy, after all the template's
  // controls), which is where a list's name is looked for on this desktop.
  for (const QWidget* group : created) {
    const auto* frame = qobject_cast<const QGroupBox*>(group);
    if (frame == nullptr || frame->title().isEmpty()) continue;
    const QString caption = QString(frame->title()).remove(QLatin1Char('&'));
    for (QWidget* inside : created) {
      if (inside == group || inside->focusPolicy() == Qt::NoFocus ||
          !inside->accessibleName().isEmpty() || !frame->geometry().contains(inside->geometry()))
        continue;
      inside->setAccessibleName(caption);
      auto* label = new QLabel(caption, &dialog);
      label->setBuddy(inside);
      label->hide();
    }
  }
}

QWidget* GetDlgItem(QWidget& dialog, int id) {
  for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const QVariant value = child->property(kControlIdProperty);
    if (value.isValid() && value.toInt() == id) return child;
  }
  return nullptr;
}

int ComboAddString(QComboBox& combo, const QString& text) {
  int index = combo.count();
  if (combo.property("sorted").toBool()) {
    index = 0;
    while (index < combo.count() &&
           QString::compare(combo.itemText(index), text, Qt::CaseInsensitive) <= 0)
      ++index;
  }
  combo.insertItem(index, text);
  return index;
}
