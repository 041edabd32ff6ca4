// SPDX-License-Identifier: MIT
// A command's blocking steps without a frozen window: what blocks (the fetch, the
// clock's change, the typing's pauses) waits while the window's thread goes on
// serving its event loop for everything but user input. Paints, exposes, the window
// system's pings and accessibility queries are answered; keys, pointer input and
// close requests, and requests to come forward, are held and handled in order once
// the command has returned, so no command starts inside another. The pointer shows
// busy meanwhile.
//
// The application asked to exit (QCoreApplication::exit) while a command waits: the
// step goes on being served to its end, and so do the command's later steps, so the
// command completes as it would have; the request, which ends the main window's run
// too, is honoured once the command has returned (ExitAskedInCommand).
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The served steps this hold runs, and the fetch and clock change through them.
#include "ui/ServedServices.h"
#include "ui/ServedSteps.h"

class QEvent;
class QEventLoop;

// Lives for one command, on the window's thread; one at a time.
class CommandHold final : public QObject {
 public:
  CommandHold();
  // The command has returned: the input held from the toolkit goes to the event loop
  // in the order it came, then the calls left for later; the cursor is put back.
  ~CommandHold() override;
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;

  // The running command's hold; nullptr between commands.
  static CommandHold* Running();

  // Serves the event loop, user input excepted, until `ended` is true; the step sets
  // it and then quits `loop`, which serves meanwhile. Shows the busy cursor from the
  // first call of the command on.
  void Serve(QEventLoop& loop, const bool& ended);
  // Whether Serve is running.
  bool Serving() const { return m_serving; }

  // Holds input that reaches the toolkit's dispatch while Serve runs; a held close
  // request is refused meanwhile and comes again once the command has returned.
  bool eventFilter(QObject* receiver, QEvent* event) override;

  // Kept for when the command has returned.
  void Defer(std::function<void()> call);

 private:
  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> m_held;
  std::vector<std::function<void()>> m_deferred;
  bool m_busyCursor = false;
  bool m_serving = false;
};

// The code the application was first asked to exit with while a command waited in a
// blocking step; nothing when it was not. (Outside a command QDialog::exec ends with the loop it
// runs and keeps no code.)
std::optional<int> ExitAskedInCommand();

// Calls `call` now, or, when it comes while a command waits in a blocking step, once
// that command has returned. (An open panel, which blocks nothing, calls it now.)
void AfterCommand(std::function<void()> call);
