// SPDX-License-Identifier: MIT
// The toolkit reports a start it cannot make (no display, no platform plug-in) with
// a fatal message, after which it aborts: status 134 and perhaps a core file. Ending
// from the message handler comes first.
#include "app/ToolkitStart.h"

#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdio>

namespace {

QtMessageHandler g_previous = nullptr;
int g_status = 0;

void EndOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previous != nullptr) g_previous(type, context, message);
    return;
  }
  // Straight to standard error: the toolkit's own handler may send it to the journal
  // when standard error is no terminal, and this is the one line the user needs.
  const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
  std::fprintf(stderr, "%s\n", text.constData());
  std::fflush(stderr);
  // Nothing of the half-made toolkit is torn down: it was never going to run.
  ::_exit(g_status);
}

}  // namespace

ToolkitStartGuard::ToolkitStartGuard(int status) {
  g_status = status;
  m_previous = qInstallMessageHandler(EndOnFatal);
  g_previous = m_previous;
}

ToolkitStartGuard::~ToolkitStartGuard() {
  qInstallMessageHandler(m_previous);
}
