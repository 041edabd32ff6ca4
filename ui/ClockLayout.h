// SPDX-License-Identifier: MIT
// The main window's layout rule, free of any window toolkit: where the four controls go
// for a client area of cx x cy pixels. The values are used as computed, with no clamping:
// a window at most 10 wide or 35 high gives the log a zero or negative size.
#pragma once

struct ControlRect {
  int x, y, width, height;
};

struct ClockLayout {
  ControlRect log, set, get, setup;
};

constexpr ClockLayout ClockLayoutFor(int cx, int cy) {
  return {
      {5, 30, cx - 10, cy - 35},  // the log fills the rest, 5 pixels from each edge
      {cx - 55, 5, 50, 20},       // SET at the right
      {cx - 110, 5, 50, 20},      // GET left of it
      {5, 5, 50, 20},             // SETUP at the left
  };
}
