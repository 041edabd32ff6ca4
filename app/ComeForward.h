// What a running copy does when a later launch asks it to come forward.
#pragma once

#include <QList>

class QWidget;

// Brings this process's visible windows to the front and activates them: the main
// window first (when given and visible), other windows next, modal ones last so that
// an open panel ends up on top. A minimised window is restored, keeping its other
// states (full screen, maximised). Returns the windows in that order.
QList<QWidget*> BringWindowsToFront(QWidget* mainWindow);
