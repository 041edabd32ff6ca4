// SPDX-License-Identifier: MIT
// What a running copy does when a later launch asks it to come forward.
#pragma once

#include <QByteArray>
#include <QList>

class QWidget;

// Brings this process's visible windows to the front and activates them: the main
// window first (when given and visible), other windows next, modal ones last so that
// an open panel ends up on top. A minimised window is restored, keeping its other
// states (full screen, maximised). The window that ends on top activates with
// `activationToken` when one is given (Wayland lets only such a window take the focus);
// the caller has checked it (IsActivationToken). Returns the windows in that order.
QList<QWidget*> BringWindowsToFront(QWidget* mainWindow, const QByteArray& activationToken = {});
