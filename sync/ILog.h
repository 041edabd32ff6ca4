// SPDX-License-Identifier: MIT
// Where the commands write what they have to say: the progress log.
#pragma once

#include <string>

class ILog {
 public:
  virtual ~ILog() = default;
  // Empties the log at once.
  virtual void Clear() = 0;
  // Types one message as one line of the log; returns when it is all there.
  virtual void AppendLog(std::u16string message) = 0;
};
