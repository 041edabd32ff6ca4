// SPDX-License-Identifier: MIT
// The text of an errno value, safe on any thread: std::strerror may hand back a buffer
// that a call on another thread overwrites. The text is the untranslated one, as
// strerror gives it in the C locale, so every message of ours stays in one language.
#pragma once

#include <string.h>

#include <string>

inline std::string ErrorText(int error) {
  // glibc's own table; nothing for a value it does not know.
  if (const char* text = strerrordesc_np(error)) return text;
  return "Unknown error " + std::to_string(error);
}
