// SPDX-License-Identifier: MIT
// The first paint of a window, seen through an event filter and reported from the
// event loop's next turn, when the painted frame has gone out.
#include "bench/FirstPaintProbe.h"

#include <unistd.h>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaintProbe final : public QObject {
 public:
  explicit FirstPaintProbe(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_seen) {
      m_seen = true;
      watched->removeEventFilter(this);
      // The children paint and the backing store flushes before the loop turns.
      QTimer::singleShot(0, this, [this] {
        // Unbuffered: the benchmark takes the time when the line arrives.
        [[maybe_unused]] const ssize_t written =
            ::write(STDOUT_FILENO, kFirstPaintLine, sizeof kFirstPaintLine - 1);
        deleteLater();
      });
    }
    return false;
  }

 private:
  bool m_seen = false;
};

}  // namespace

void ReportFirstPaint(QWidget& window) {
  new FirstPaintProbe(window);
}
