// SPDX-License-Identifier: MIT
// The program's start-up as the process tests run it: the same application object
// and run, with what they watch and steer given from outside.
//   HORVANE_TEST_EVENTS  set: one line per start-up event on standard error
//                        ("horvane: main window", "horvane: answering",
//                        "horvane: front <class>", "horvane: handed over at look <n>")
//   HORVANE_TEST_TIME_PORT  the time page is asked of 127.0.0.1 at this port
//   HORVANE_TEST_PRESS   the button of this text is pressed once the window runs
#include <QByteArray>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <utility>

#include "app/ClockApp.h"

namespace {

class TraceLines final : public StartObserver {
 public:
  TraceLines(bool traced, QString press) : m_traced(traced), m_press(std::move(press)) {}

  void HandedOver(int looks) override { Line(QStringLiteral("handed over at look %1").arg(looks)); }
  void MainWindowMade(QWidget& window) override {
    Line(QStringLiteral("main window"));
    if (m_press.isEmpty()) return;
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
      if (button->text() == m_press) QTimer::singleShot(0, button, &QPushButton::click);
    }
  }
  void Answering() override { Line(QStringLiteral("answering")); }
  void CameForward(const QList<QWidget*>& windows) override {
    for (const QWidget* window : windows)
      Line(QStringLiteral("front ") + QString::fromLatin1(window->metaObject()->className()));
  }

 private:
  void Line(const QString& event) const {
    if (!m_traced) return;
    std::fprintf(stderr, "horvane: %s\n", event.toLocal8Bit().constData());
    std::fflush(stderr);
  }

  bool m_traced;
  QString m_press;
};

}  // namespace

int main(int argc, char** argv) {
  TraceLines lines(qEnvironmentVariableIsSet("HORVANE_TEST_EVENTS"),
                   qEnvironmentVariable("HORVANE_TEST_PRESS"));
  StartSeams seams;
  seams.observer = &lines;
  bool valid = false;
  const uint port = qEnvironmentVariable("HORVANE_TEST_TIME_PORT").toUInt(&valid);
  if (valid && port > 0 && port <= 0xFFFF)
    seams.timePage = StartSeams::Address{"127.0.0.1", static_cast<uint16_t>(port)};
  return RunClockApp(argc, argv, std::move(seams));
}
