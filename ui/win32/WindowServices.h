// SPDX-License-Identifier: MIT
// What the Windows windows reach the world through. The windows see <windows.h>, whose
// records share their names with the core's, so they reach the core through this alone;
// CoreWindowServices is the real one.
#pragma once

#include <cstdint>

#include "sync/ILog.h"

class IWindowServices {
 public:
  virtual ~IWindowServices() = default;
  // The GET command with the given access type, written to `log`.
  virtual void OnGet(ILog& log, int32_t accessType) = 0;
  // The SET command, written to `log`.
  virtual void OnSet(ILog& log) = 0;
  // The stored connection type (0 when none can be read), and storing one.
  virtual uint32_t ReadConnectionType() = 0;
  virtual void StoreConnectionType(uint32_t value) = 0;
};
