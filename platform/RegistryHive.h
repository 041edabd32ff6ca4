// SPDX-License-Identifier: MIT
// Keys and typed values of the current user's hive, and the names a hive can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Registry.h"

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

// Builds a hive from keys and values in the order a file lists them, in time linear in
// their number, with the same rules as FindKey and SetValue: a key listed again (in any
// case) is the same key, and a value named again in it replaces the earlier one.
class RegistryHiveBuilder {
 public:
  // The key that the following values go to.
  void OpenKey(std::u16string_view path);
  bool HasOpenKey() const { return m_current != kNone; }
  // Needs an open key.
  void SetValue(RegistryValue value);
  RegistryHive Take() { return std::move(m_hive); }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  RegistryHive m_hive;
  // Names folded to lower case -> index in m_hive.keys, and per key in its values.
  std::unordered_map<std::u16string, size_t> m_keyIndex;
  std::vector<std::unordered_map<std::u16string, size_t>> m_valueIndex;
  size_t m_current = kNone;
};

// The bytes of a REG_SZ holding text: UTF-16LE with its terminating null.
std::vector<uint8_t> StringValueBytes(std::u16string_view text);

// Registry names compare ignoring the case of ASCII letters only.
bool SameRegistryName(std::u16string_view a, std::u16string_view b);
// The halves of a UTF-16 surrogate pair.
bool IsHighSurrogate(char16_t c);
bool IsLowSurrogate(char16_t c);
// No unpaired surrogate.
bool IsWellFormedUtf16(std::u16string_view text);
// A key path the hive file can hold: empty (the root) or non-empty parts joined by
// single backslashes, no line breaks, well-formed UTF-16.
bool IsValidKeyPath(std::u16string_view path);
// A value name the hive file can hold: no line breaks, no null, well-formed UTF-16.
bool IsValidValueName(std::u16string_view name);
