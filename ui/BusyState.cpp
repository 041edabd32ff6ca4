// SPDX-License-Identifier: MIT
// The toolkit's accessible widgets have no busy state of their own: a window that
// reports it gets an interface of ours, made by a factory the toolkit asks first.
#include "ui/BusyState.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QWidget>

namespace {

constexpr char kReportsBusy[] = "horvaneReportsBusy";

bool g_busy = false;

// The role the toolkit gives such a window itself.
QAccessible::Role RoleOf(const QWidget* window) {
  return qobject_cast<const QDialog*>(window) != nullptr ? QAccessible::Dialog
                                                         : QAccessible::Client;
}

class BusyReportingWindow final : public QAccessibleWidget {
 public:
  explicit BusyReportingWindow(QWidget* window) : QAccessibleWidget(window, RoleOf(window)) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.busy = g_busy;
    return state;
  }
};

bool ReportsBusy(const QObject* object) {
  return object != nullptr && object->isWidgetType() && object->property(kReportsBusy).toBool();
}

// Asked with the object's own class name first, then its bases'.
QAccessibleInterface* BusyReportingFactory(const QString& /*className*/, QObject* object) {
  if (!ReportsBusy(object)) return nullptr;
  return new BusyReportingWindow(static_cast<QWidget*>(object));
}

}  // namespace

void ShowBusy(bool busy) {
  g_busy = busy;
  if (busy)
    QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
  else
    QGuiApplication::restoreOverrideCursor();
  QAccessible::State changed;
  changed.busy = true;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!ReportsBusy(window)) continue;
    QAccessibleStateChangeEvent event(window, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void ReportBusyState(QWidget& window) {
  static const bool installed = (QAccessible::installFactory(BusyReportingFactory), true);
  static_cast<void>(installed);
  window.setProperty(kReportsBusy, true);
  // An interface the toolkit made before, while the window was being built, would
  // stay in its cache in place of ours.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&window);
  if (made != nullptr && dynamic_cast<BusyReportingWindow*>(made) == nullptr)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
