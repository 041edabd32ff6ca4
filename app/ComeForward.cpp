// SPDX-License-Identifier: MIT
// Coming forward is the window system's business: raise and activate each window in
// turn, so that the last one raised, the panel that takes input, is on top.
#include "app/ComeForward.h"

#include <QApplication>
#include <QWidget>

QList<QWidget*> BringWindowsToFront(QWidget* mainWindow, const QByteArray& activationToken) {
  QList<QWidget*> plain;
  QList<QWidget*> modal;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (!widget->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
    if (widget->isModal())
      modal.append(widget);
    else if (widget == mainWindow)
      plain.prepend(widget);
    else
      plain.append(widget);
  }
  // The modal window that takes input goes last of all, so it ends up on top.
  if (QWidget* active = QApplication::activeModalWidget(); active && modal.removeOne(active))
    modal.append(active);
  QList<QWidget*> order = plain + modal;
  for (QWidget* widget : order) {
    if (widget->isMinimized()) widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
    widget->raise();
    // Qt's Wayland plug-in activates with the token in XDG_ACTIVATION_TOKEN and unsets
    // it; the variable is gone again afterwards, used or not.
    const bool withToken = widget == order.last() && !activationToken.isEmpty();
    if (withToken) qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    widget->activateWindow();
    if (withToken) qunsetenv("XDG_ACTIVATION_TOKEN");
  }
  return order;
}
