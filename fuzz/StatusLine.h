// SPDX-License-Identifier: MIT
// The status code of an answer's status line, as curl reads it, for the fuzz targets that
// feed the HTTP client's callbacks an answer of their own.
#pragma once

#include <cstddef>
#include <string_view>

// "HTTP/1.1 200 OK": the three digits after the first blank, 0 when there are none.
inline long StatusCode(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  long code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}
