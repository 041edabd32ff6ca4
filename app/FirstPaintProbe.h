// A start-up probe for the benchmark: tells when the main window first reached the
// screen.
#pragma once

class QWidget;

// The variable that turns the probe on; production runs never set it.
inline constexpr char kFirstPaintVariable[] = "HORVANE_BENCH_FIRST_PAINT";

// What the probe writes, unbuffered, when the window first reached the screen.
inline constexpr char kFirstPaintLine[] = "first paint\n";

// When kFirstPaintVariable is set, writes kFirstPaintLine to standard output
// once `window` has been painted for the first time and the frame handed to the
// window system. Does nothing otherwise. The probe lives as a child of `window`.
void ReportFirstPaint(QWidget& window);
