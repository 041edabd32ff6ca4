// SPDX-License-Identifier: MIT
// Shared pieces of the window tests: fake services, the log panel's text, and
// acting inside a modal run.
#pragma once

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MemoryRegistry.h"
#include "support/FakeClock.h"
#include "support/FakeTimePageSource.h"
#include "support/FakeTimeZone.h"
#include "ui/QtLogPanel.h"
#include "ui/Services.h"

// Everything a window reaches the world through, none of it real. The typing
// pause only counts.
struct FakeServices {
  FakeClock clock;
  FakeTimePageSource timePage{&clock};
  FakeTimeZone zone{0};
  MemoryRegistry registry;
  ConnectionSetting connectionSetting{registry};
  int pauses = 0;
  std::function<void()> onPause;  // runs inside each typing pause when set
  Services services{timePage, clock, zone, connectionSetting, [this](std::chrono::milliseconds) {
                      ++pauses;
                      if (onPause) onPause();
                    }};
};

inline const std::u16string kKeyPath = u"SOFTWARE\\Quenbrook\\Horvane";
inline const std::u16string kValueName = u"ConnectionType";

// The panel's text with "\r\n" between lines, as the log sees it.
inline std::u16string PanelText(QPlainTextEdit* edit) {
  return edit ? QtLogPanel(*edit).GetText() : std::u16string(u"<no panel>");
}

// Runs `act` with the modal window once a modal run has shown one. Gives up
// (rejecting whatever is modal) after five seconds so that a test never hangs.
inline void WhenModal(std::function<void(QWidget&)> act) {
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      act(*modal);
    } else if (++*tries > 500) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal window opened";
    }
  });
  timer->start(10);
}
