// SPDX-License-Identifier: MIT
// A start-up probe for the benchmark's own builds (horvane-probed, bare_dialog): tells
// when the main window first reached the screen. The program itself has none.
#pragma once

class QWidget;

// What the probe writes, unbuffered, when the window first reached the screen.
inline constexpr char kFirstPaintLine[] = "first paint\n";

// Writes kFirstPaintLine to standard output once `window` has been painted for the
// first time and the frame handed to the window system. The probe lives as a child
// of `window`.
void ReportFirstPaint(QWidget& window);
