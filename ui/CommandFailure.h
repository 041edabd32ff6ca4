// SPDX-License-Identifier: MIT
// What the user is told when a command ends with an exception: never its details.
#pragma once

#include <new>

inline constexpr char kCommandOutOfMemoryText[] = "Out of memory.";
inline constexpr char kCommandFailureText[] = "An unexpected error occurred.";

// The text for the exception being handled; call only inside a catch block.
inline const char* CommandFailureText() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kCommandOutOfMemoryText;
  } catch (...) {
    return kCommandFailureText;
  }
}
