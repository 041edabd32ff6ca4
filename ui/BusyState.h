// SPDX-License-Identifier: MIT
// That a command waits, as the user sees it (the busy pointer) and as a screen reader
// reads it (the busy state of the windows that report it).
#pragma once

class QWidget;

// Shows, or ends showing, that a command waits: the pointer shows busy, and each
// window given to ReportBusyState says busy in its accessible state, with a state
// change event for assistive technology. Calls pair up, true then false.
void ShowBusy(bool busy);

// `window`, a top-level widget, carries the busy state in its accessible interface
// from now on. Call from its constructor, before it is shown.
void ReportBusyState(QWidget& window);
