// SPDX-License-Identifier: MIT
// The toolkit's start-up without its abort: no display, or no usable platform
// plug-in, ends the process with a status of ours instead.
#pragma once

#include <QtGlobal>

// While one lives, a fatal message of the toolkit ends the process at once with
// `status`: the message goes to standard error as the toolkit formats it, and there
// is no abort and no core file. Other messages go on to the handler installed before.
// Meant for the construction of the application object; one at a time per process.
class ToolkitStartGuard {
 public:
  explicit ToolkitStartGuard(int status);
  ~ToolkitStartGuard();
  ToolkitStartGuard(const ToolkitStartGuard&) = delete;
  ToolkitStartGuard& operator=(const ToolkitStartGuard&) = delete;

 private:
  QtMessageHandler m_previous;
};
