// SPDX-License-Identifier: MIT
// The text form of the current user's hive, the way regedit exports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/RegistryHive.h"

// The first line of every hive file, and the one root a hive file holds.
inline constexpr std::string_view kHiveHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::u16string_view kHiveRoot = u"HKEY_CURRENT_USER";

// The hive held by a file's bytes (UTF-8, with or without a byte order mark, or
// UTF-16LE with its mark; CRLF or LF), or nullopt when any line cannot be understood.
// Time and memory are linear in the size of the bytes.
std::optional<RegistryHive> ParseHiveText(std::string_view bytes);
// The hive as UTF-8 text with LF line ends, the way regedit lays it out. Names must
// satisfy IsValidKeyPath / IsValidValueName.
std::string FormatHiveText(const RegistryHive& hive);
