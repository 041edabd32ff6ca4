// The yardstick of the start-up benchmark: an empty Qt dialog of the main window's
// size, built with the same flags and reporting its first paint the same way.
#include <QApplication>
#include <QDialog>

#include "app/FirstPaintProbe.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog dialog;
  dialog.resize(240, 268);
  ReportFirstPaint(dialog);
  return dialog.exec();
}
