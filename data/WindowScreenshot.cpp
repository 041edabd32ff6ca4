// SPDX-License-Identifier: MIT
// Takes the picture of the main window that the AppStream metainfo shows: the
// window as it opens on a desktop, after one GET against a time page made up
// here. Runs headless (QT_QPA_PLATFORM=offscreen); neither the network, the clock
// nor the user's settings are touched.
//   horvane-screenshot OUTPUT.png
#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "platform/FileRegistry.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "ui/ClockDialog.h"
#include "ui/Services.h"

namespace {

// Answers every fetch with the page our time service sends.
class ShownTimePage final : public ITimePageSource {
 public:
  TimePage FetchTimePage(int32_t) override {
    TimePage page;
    page.status = FetchStatus::Fetched;
    page.text = u"<html><body>10:09:30 UTC</body></html>";
    return page;
  }
  std::u16string HostName() const override { return u"localhost"; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: horvane-screenshot OUTPUT.png\n", stderr);
    return 2;
  }
  QTemporaryDir settings;  // a connection setting of its own, never the user's
  if (!settings.isValid()) return 1;

  ShownTimePage timePage;
  SystemClock clock;  // read for the estimate only; GET never sets it
  SystemTimeZone zone;
  FileRegistry registry(settings.filePath(QStringLiteral("HKEY_CURRENT_USER.reg")).toStdString());
  ConnectionSetting connectionSetting(registry);
  Services services{timePage, clock, zone, connectionSetting, [](std::chrono::milliseconds) {}};

  CClockDialog window(services);
  window.show();
  window.m_btnGet->click();
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "horvane-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
