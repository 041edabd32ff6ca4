// Keys and typed values of the current user's hive, and their plain-text export form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

// The first line of every hive file, and the one root a hive file holds.
inline constexpr std::string_view kHiveHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::u16string_view kHiveRoot = u"HKEY_CURRENT_USER";

struct RegistryValue {
  std::u16string name;  // empty: the key's default value, "@" in the text
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;  // the value's bytes exactly as stored
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryKey {
  std::u16string path;                // below the root, backslash separated; empty: the root
  std::vector<RegistryValue> values;  // in file order
  bool operator==(const RegistryKey&) const = default;

  // The value whose name matches ignoring ASCII case, or null.
  const RegistryValue* FindValue(std::u16string_view name) const;
  // Replaces the type and bytes of the value of that name where it stands, or appends it.
  void SetValue(RegistryValue value);
};

// Keys in file order. A key exists when it is listed or when a key below it is.
struct RegistryHive {
  std::vector<RegistryKey> keys;
  bool operator==(const RegistryHive&) const = default;

  bool HasKey(std::u16string_view path) const;
  // The listed key whose path matches ignoring ASCII case, or null.
  const RegistryKey* FindKey(std::u16string_view path) const;
  RegistryKey* FindKey(std::u16string_view path);
  // Appends an empty key; the parts of the path that already exist keep their spelling.
  RegistryKey& AddKey(std::u16string_view path);
};

// Registry names compare ignoring the case of ASCII letters only.
bool SameRegistryName(std::u16string_view a, std::u16string_view b);
// A key path the hive file can hold: empty (the root) or non-empty parts joined by
// single backslashes, no line breaks, well-formed UTF-16.
bool IsValidKeyPath(std::u16string_view path);
// A value name the hive file can hold: no line breaks, well-formed UTF-16.
bool IsValidValueName(std::u16string_view name);

// The hive held by a file's bytes (UTF-8, with or without a byte order mark, or
// UTF-16LE with its mark; CRLF or LF), or nullopt when any line cannot be understood.
std::optional<RegistryHive> ParseHiveText(std::string_view bytes);
// The hive as UTF-8 text with LF line ends, the way regedit lays it out. Names must
// satisfy IsValidKeyPath / IsValidValueName.
std::string FormatHiveText(const RegistryHive& hive);
