// SPDX-License-Identifier: MIT
#include "ui/win32/CoreWindowServices.h"

#include "sync/TimeCommands.h"

// Each command runs on a temporary TimeCommands, built over the caller's log and the held
// references.
void CoreWindowServices::OnGet(ILog& log, int32_t accessType) {
  TimeCommands(log, m_timePage, m_clock, m_zone).OnGet(accessType);
}

void CoreWindowServices::OnSet(ILog& log) {
  TimeCommands(log, m_timePage, m_clock, m_zone).OnSet();
}
