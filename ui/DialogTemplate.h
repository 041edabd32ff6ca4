// SPDX-License-Identifier: MIT
// Dialog templates kept as data: reading them, turning dialog units into
// pixels and building the windows and controls they describe.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

class QComboBox;
class QPainter;

// Window styles, as the templates store them.
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_EX_APPWINDOW = 0x00040000;
inline constexpr uint32_t DS_SETFONT = 0x0040;
inline constexpr uint32_t DS_CENTER = 0x0800;
// Control styles.
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32_t ES_READONLY = 0x0800;
inline constexpr uint32_t BS_TYPEMASK = 0x000F;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr uint32_t BS_GROUPBOX = 0x0007;
inline constexpr uint32_t CBS_SORT = 0x0100;
inline constexpr uint32_t SS_TYPEMASK = 0x001F;
inline constexpr uint32_t SS_LEFT = 0x0000;
inline constexpr uint32_t SS_CENTER = 0x0001;
inline constexpr uint32_t SS_RIGHT = 0x0002;
inline constexpr uint32_t SS_BITMAP = 0x000E;

// End codes of a modal run and the no-identifier value.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

// One control of a template. Rectangles are x, y, width, height in dialog units.
struct DialogItem {
  int id = IDC_STATIC;
  QString name;          // the identifier's name; becomes the widget's objectName
  QString className;     // "button", "edit", "static" or "combobox"
  QString text;          // empty when the text is given by number
  int textResource = 0;  // resource number of the image shown instead of text; 0 for none
  uint32_t style = 0;
  QRect rect;
};

struct DialogTemplate {
  int id = 0;
  QString name;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  QRect rect;  // dialog units; the size is that of the client area
  QString caption;
  int pointSize = 8;
  QString faceName;
  std::vector<DialogItem> items;  // in template order, which is the tab order
};

// Reads the JSON form of a template kept in res/; nullopt when it is malformed.
std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& json);
// The template of that number from the program's resources, or nullopt.
std::optional<DialogTemplate> LoadDialogTemplate(int id);

// The template's font. "MS Shell Dlg" names the shell's dialog font, which here
// is the system's default UI font, at the template's point size.
QFont DialogFont(const DialogTemplate& dialogTemplate);

// Dialog base units of a font and the conversion of dialog units to pixels (Qt
// logical pixels): x * baseX / 4 and y * baseY / 8, each rounded to nearest.
class DialogUnits {
 public:
  DialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}
  // baseX is the average width of the 52 Latin letters, rounded; baseY the font's
  // line height.
  explicit DialogUnits(const QFont& font);

  int X(int dialogUnits) const;
  int Y(int dialogUnits) const;
  // Position and size are converted each on its own, as the platform does.
  QRect ToPixels(const QRect& dialogUnits) const;

 private:
  int m_baseX;
  int m_baseY;
};

// Sets caption, font and window kind of `dialog` from the template: a title bar
// only with WS_CAPTION, an application window with WS_EX_APPWINDOW. Returns the
// origin of the client area inside the widget: (1, 1) when a border without a
// title bar is drawn by the dialog itself (see PaintDialogBorder), else (0, 0).
QPoint SetUpDialogWindow(QWidget& dialog, const DialogTemplate& dialogTemplate);
// Draws the one-pixel border of a dialog with WS_BORDER and no title bar.
void PaintDialogBorder(QWidget& dialog, QPainter& painter);

// Creates the template's controls as children of `dialog`, in template order
// (the tab order, and the order accessibility reads them in), each at `origin`
// plus its rectangle in pixels. A group frame takes no pointer input, and names
// the focusable controls inside it for accessibility. Return presses the focused
// push button. objectName is the identifier's name; GetDlgItem finds them by id.
void CreateDialogItems(QWidget& dialog, const DialogTemplate& dialogTemplate,
                       const DialogUnits& units, QPoint origin);
// The control created with identifier `id`, or nullptr.
QWidget* GetDlgItem(QWidget& dialog, int id);

// Binds a member to the control of identifier `id`; nullptr when there is none
// of that type.
template <class Control>
void DDX_Control(QWidget& dialog, int id, Control*& member) {
  member = qobject_cast<Control*>(GetDlgItem(dialog, id));
}

// Adds an entry to a list built from a template: in its sorted place (letter case
// ignored) when the list has CBS_SORT, else at the end. Returns its index.
int ComboAddString(QComboBox& combo, const QString& text);
