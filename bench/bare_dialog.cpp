// SPDX-License-Identifier: MIT
// The yardsticks of the start-up benchmark: an empty Qt dialog of the main window's
// size, built with the same flags and reporting its first paint the same way; with
// "--text", the same dialog with one labelled button, which costs what drawing any
// text first costs (the font configuration, a font, shaping).
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <cstring>

#include "bench/FirstPaintProbe.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog dialog;
  dialog.resize(240, 268);
  if (argc > 1 && std::strcmp(argv[1], "--text") == 0) new QPushButton("SET", &dialog);
  ReportFirstPaint(dialog);
  return dialog.exec();
}
