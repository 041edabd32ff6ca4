// SPDX-License-Identifier: MIT
// Hive file bytes through the parse and, when they are a hive, through the format and
// the parse again: what the registry writes must read back as the same keys and values,
// and format to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/RegistryHiveText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<RegistryHive> hive =
      ParseHiveText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hive) return 0;
  const std::string text = FormatHiveText(*hive);
  std::optional<RegistryHive> again = ParseHiveText(text);
  if (!again || *again != *hive) __builtin_trap();
  // And the file written is the one that would be written again.
  if (FormatHiveText(*again) != text) __builtin_trap();
  return 0;
}
