// SPDX-License-Identifier: MIT
// The program's start-up with the first paint probe on its main window: what the
// start-up benchmark (and the load test) start in place of the program, which has no
// probe. Everything else is the program's own run.
#include "app/ClockApp.h"
#include "bench/FirstPaintProbe.h"

namespace {

class FirstPaintReport final : public StartObserver {
 public:
  void MainWindowMade(QWidget& window) override { ReportFirstPaint(window); }
};

}  // namespace

int main(int argc, char** argv) {
  FirstPaintReport report;
  return RunClockApp(argc, argv, StartSeams{&report, {}});
}
