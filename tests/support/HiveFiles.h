// SPDX-License-Identifier: MIT
// Hive file text for the registry's tests: the header and lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The header line and the blank line regedit puts after it.
inline constexpr std::string_view kHiveFileHeader = "Windows Registry Editor Version 5.00\n\n";
inline constexpr const char16_t* kHorvaneKey = u"Software\\Quenbrook\\Horvane";

// ASCII text as a UTF-16LE file with its byte order mark, as regedit exports it.
inline std::string Utf16LeFile(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// The lines, each ended with LF.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}
