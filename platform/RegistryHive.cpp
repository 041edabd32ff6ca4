// SPDX-License-Identifier: MIT
// The key tree of the current user's hive: finding, adding and merging keys and values.
#include "platform/RegistryHive.h"

#include <utility>

namespace {

// Keeps the hive as flat lists in file order and finds keys and values by name, folding only A to
// Z. A key above a listed one exists without an entry of its own, so paths are compared part by
// part as well as whole. Lookups on a hive scan its lists, while the builder keeps hash indexes
// beside them as a file is read; both replace a repeated value through the same helper. The checks
// at the end decide which paths and names the text form can carry.
char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

std::u16string Folded(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldAscii(c);
  return folded;
}

bool HasLineBreak(std::u16string_view s) {
  return s.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// Length of the longest run of whole path parts that a and b share, ignoring case.
size_t SharedPathPrefix(std::u16string_view a, std::u16string_view b) {
  // The last separator both paths reached, which is the answer when they differ inside a part:
  // "Soft\Abc" and "soft\Abd" differ at 7 and share 4.
  size_t shared = 0;
  size_t i = 0;
  while (i < a.size() && i < b.size() && FoldAscii(a[i]) == FoldAscii(b[i])) {
    if (a[i] == u'\\') shared = i;
    ++i;
  }
  // The last part counts only if it ends in both paths. "Soft\Ab" and "Soft\Abc" match up to 7,
  // but the second goes on, so the result is 4.
  bool aEnds = i == a.size() || a[i] == u'\\';
  bool bEnds = i == b.size() || b[i] == u'\\';
  return aEnds && bEnds ? i : shared;
}

// A value stored again keeps the spelling its name was first stored with.
void Overwrite(RegistryValue& existing, RegistryValue&& value) {
  existing.type = value.type;
  existing.data = std::move(value.data);
}

}  // namespace

const RegistryValue* RegistryKey::FindValue(std::u16string_view name) const {
  for (const auto& value : values) {
    if (SameRegistryName(value.name, name)) return &value;
  }
  return nullptr;
}

void RegistryKey::SetValue(RegistryValue value) {
  for (auto& existing : values) {
    if (SameRegistryName(existing.name, value.name)) return Overwrite(existing, std::move(value));
  }
  values.push_back(std::move(value));
}

bool RegistryHive::HasKey(std::u16string_view path) const {
  if (path.empty()) return true;
  for (const auto& key : keys) {
    // Sharing all of `path` means the listed key is that key or lies below it.
    if (SharedPathPrefix(key.path, path) == path.size()) return true;
  }
  return false;
}

const RegistryKey* RegistryHive::FindKey(std::u16string_view path) const {
  for (const auto& key : keys) {
    if (SameRegistryName(key.path, path)) return &key;
  }
  return nullptr;
}

RegistryKey* RegistryHive::FindKey(std::u16string_view path) {
  return const_cast<RegistryKey*>(std::as_const(*this).FindKey(path));
}

RegistryKey& RegistryHive::AddKey(std::u16string_view path) {
  std::u16string spelled(path);
  size_t best = 0;
  for (const auto& key : keys) {
    size_t shared = SharedPathPrefix(key.path, path);
    if (shared > best) {
      best = shared;
      // Folding keeps the length, so only the spelling changes: "soft\New" beside a listed
      // "Soft\Abc" becomes "Soft\New".
      spelled.replace(0, best, key.path, 0, best);
    }
  }
  keys.push_back({std::move(spelled), {}});
  // The reference holds only until `keys` grows again.
  return keys.back();
}

void RegistryHiveBuilder::OpenKey(std::u16string_view path) {
  // The index offered is where a new key will land, so it must be read before the push. An index
  // also survives the vector's reallocation, which a pointer would not.
  auto [found, added] = m_keyIndex.try_emplace(Folded(path), m_hive.keys.size());
  if (added) {
    m_hive.keys.push_back({std::u16string(path), {}});
    // Grows in step with the key list, so one index serves both.
    m_valueIndex.emplace_back();
  }
  m_current = found->second;
}

void RegistryHiveBuilder::SetValue(RegistryValue value) {
  auto& values = m_hive.keys[m_current].values;
  auto [found, added] = m_valueIndex[m_current].try_emplace(Folded(value.name), values.size());
  if (added) {
    values.push_back(std::move(value));
  } else {
    Overwrite(values[found->second], std::move(value));
  }
}

std::vector<uint8_t> StringValueBytes(std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    data.push_back(uint8_t(c & 0xFF));
    data.push_back(uint8_t(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

bool SameRegistryName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

bool IsWellFormedUtf16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i])) {
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsValidKeyPath(std::u16string_view path) {
  if (path.empty()) return true;
  // front() and back() need a non-empty path, hence the earlier return for the root.
  if (path.front() == u'\\' || path.back() == u'\\') return false;
  if (path.find(u"\\\\") != std::u16string_view::npos) return false;
  return IsValidValueName(path);
}

bool IsValidValueName(std::u16string_view name) {
  return !HasLineBreak(name) && name.find(u'\0') == std::u16string_view::npos &&
         IsWellFormedUtf16(name);
}
