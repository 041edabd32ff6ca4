// SPDX-License-Identifier: MIT
// Reads and writes the current user's hive in the text form regedit exports.
#include "platform/RegistryHiveText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Turns hive text into a key tree and back. Reading decodes the bytes to UTF-16, splits them into
// lines and feeds sections and values in order to a RegistryHiveBuilder; a line it cannot
// understand rejects the whole text rather than being skipped. Writing picks for each value the
// quoted form, the dword form or, when neither would give the same bytes back, a hex list, and
// encodes the result as UTF-8. The two directions share the prefixes and the rules for names, so a
// change to one form has to be made on both sides.
constexpr std::u16string_view kDwordPrefix = u"dword:";
// Common to "hex:" for REG_BINARY and "hex(n):" for a value of type n.
constexpr std::u16string_view kHexPrefix = u"hex";
// regedit keeps hex lists within 80 columns, continuing them with "\" and two spaces.
constexpr size_t kHexLineLimit = 77;

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::u16string_view TrimStart(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::u16string_view TrimEnd(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string_view Trim(std::u16string_view s) {
  return TrimEnd(TrimStart(s));
}

bool StartsWithIgnoringCase(std::u16string_view s, std::u16string_view prefix) {
  // The size test comes first because SameRegistryName needs equal lengths to match.
  return s.size() >= prefix.size() && SameRegistryName(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// One to maxDigits hex digits and nothing else.
std::optional<uint32_t> ParseHexNumber(std::u16string_view digits, size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  uint32_t number = 0;
  for (char16_t c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    // The callers allow at most 8 digits, so no bits are shifted out of the 32.
    number = number << 4 | uint32_t(digit);
  }
  return number;
}

// ----- Character encodings -----

std::optional<std::u16string> DecodeUtf8(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    auto lead = static_cast<uint8_t>(bytes[i]);
    uint32_t code;
    size_t length;
    // The least code point that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, below 0x80, and is refused.
    uint32_t smallest;
    if (lead < 0x80) {
      code = lead, length = 1, smallest = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F, length = 2, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F, length = 3, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07, length = 4, smallest = 0x10000;
    } else {
      // A continuation byte in the lead position, or a lead from 0xF8 up.
      return std::nullopt;
    }
    // `i` is below the size here, so the subtraction cannot wrap; a sequence cut off at the end
    // fails before its bytes are read.
    if (bytes.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      code -= 0x10000;
      text += char16_t(0xD800 + (code >> 10));
      text += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      text += char16_t(code);
    }
    i += length;
  }
  return text;
}

std::optional<std::u16string> DecodeUtf16Le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    text += char16_t(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  }
  // Checked here because EncodeUtf8 needs paired surrogates when the text is written again.
  if (!IsWellFormedUtf16(text)) return std::nullopt;
  return text;
}

std::optional<std::u16string> DecodeHiveBytes(std::string_view bytes) {
  // FF cannot occur in UTF-8, so this mark is unambiguous. Text without a mark is taken as UTF-8.
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16Le(bytes.substr(2));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return DecodeUtf8(bytes);
}

// Text must be well-formed UTF-16.
std::string EncodeUtf8(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // A surrogate pair is one code point.
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // The reverse of the split in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      bytes += char(code);
    } else if (code < 0x800) {
      // Shifts bind tighter than |, so U+00E9 becomes C0 | 3 and 80 | 29, the bytes C3 A9.
      bytes += char(0xC0 | code >> 6);
      bytes += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes += char(0xE0 | code >> 12);
      bytes += char(0x80 | (code >> 6 & 0x3F));
      bytes += char(0x80 | (code & 0x3F));
    } else {
      bytes += char(0xF0 | code >> 18);
      bytes += char(0x80 | (code >> 12 & 0x3F));
      bytes += char(0x80 | (code >> 6 & 0x3F));
      bytes += char(0x80 | (code & 0x3F));
    }
  }
  return bytes;
}

// ----- Reading -----

// A quoted name or string starting at s[pos]; regedit escapes only \ and ".
std::optional<std::u16string> ParseQuoted(std::u16string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != u'"') return std::nullopt;
  std::u16string text;
  for (++pos; pos < s.size(); ++pos) {
    char16_t c = s[pos];
    if (c == u'"') {
      // Leaves `pos` just past the closing quote, so the caller can check what follows.
      ++pos;
      return text;
    }
    if (c == u'\\') {
      // Any other escape, or a backslash at the very end, fails the whole string.
      if (pos + 1 >= s.size() || (s[pos + 1] != u'\\' && s[pos + 1] != u'"')) return std::nullopt;
      c = s[++pos];
    }
    text += c;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ParseHexList(std::u16string_view list) {
  std::vector<uint8_t> data;
  // An empty list is a value with no bytes. Past this point an empty item is an error, so "01,"
  // fails on its missing second byte.
  if (Trim(list).empty()) return data;
  while (true) {
    size_t comma = list.find(u',');
    auto byte = ParseHexNumber(Trim(list.substr(0, comma)), 2);
    if (!byte) return std::nullopt;
    data.push_back(uint8_t(*byte));
    if (comma == std::u16string_view::npos) return data;
    list.remove_prefix(comma + 1);
  }
}

bool IsHeader(std::u16string_view line) {
  // The four-iterator form also compares lengths, so a header with extra text does not match.
  return std::equal(line.begin(), line.end(), kHiveHeader.begin(), kHiveHeader.end(),
                    [](char16_t a, char b) { return a == char16_t(b); });
}

// Walks the lines once with a shared cursor, as one value may take up several lines. The lines are
// views, so the text given to the constructor must outlive the parser.
class HiveParser {
 public:
  explicit HiveParser(std::u16string_view text) {
    while (true) {
      size_t end = text.find(u'\n');
      std::u16string_view line = text.substr(0, end);
      // Accepts both CRLF and LF line ends.
      if (line.ends_with(u'\r')) line.remove_suffix(1);
      m_lines.push_back(line);
      if (end == std::u16string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  std::optional<RegistryHive> Parse() {
    if (m_lines.empty() || !IsHeader(TrimEnd(m_lines[0]))) return std::nullopt;
    RegistryHiveBuilder hive;
    for (m_next = 1; m_next < m_lines.size();) {
      // The cursor moves on before the line is parsed, so a continued hex list starts reading at
      // the following line.
      std::u16string_view line = Trim(m_lines[m_next++]);
      if (line.empty() || line.front() == u';') continue;
      if (line.front() == u'[') {
        auto path = ParseSection(line);
        if (!path) return std::nullopt;
        hive.OpenKey(*path);
        continue;
      }
      // A value ahead of the first section has no key to go to, and SetValue would index with
      // kNone.
      if (!hive.HasOpenKey()) return std::nullopt;
      auto value = ParseValue(line);
      if (!value) return std::nullopt;
      hive.SetValue(std::move(*value));
    }
    return hive.Take();
  }

 private:
  // Gives the path below the root as a view into `line`. An empty path is the root itself, while
  // nullopt is a malformed section.
  static std::optional<std::u16string_view> ParseSection(std::u16string_view line) {
    if (line.size() < 2 || line.back() != u']') return std::nullopt;
    std::u16string_view name = line.substr(1, line.size() - 2);
    if (!StartsWithIgnoringCase(name, kHiveRoot)) return std::nullopt;
    name.remove_prefix(kHiveRoot.size());
    if (name.empty()) return name;
    // Refuses a longer name that merely begins with the root's.
    if (name.front() != u'\\') return std::nullopt;
    name.remove_prefix(1);
    // A separator with nothing after it must fail here, since IsValidKeyPath takes an empty path
    // for the root.
    if (name.empty() || !IsValidKeyPath(name)) return std::nullopt;
    return name;
  }

  std::optional<RegistryValue> ParseValue(std::u16string_view line) {
    RegistryValue value;
    size_t pos = 0;
    // Parse skips empty lines, so there is a first character to look at.
    if (line.front() == u'@') {
      pos = 1;
    } else {
      auto name = ParseQuoted(line, pos);
      if (!name) return std::nullopt;
      value.name = std::move(*name);
    }
    std::u16string_view rest = TrimStart(line.substr(pos));
    if (rest.empty() || rest.front() != u'=') return std::nullopt;
    rest = TrimStart(rest.substr(1));

    if (!rest.empty() && rest.front() == u'"') {
      pos = 0;
      auto text = ParseQuoted(rest, pos);
      // Only blanks may follow the closing quote.
      if (!text || !Trim(rest.substr(pos)).empty()) return std::nullopt;
      value.type = REG_SZ;
      value.data = StringValueBytes(*text);
      return value;
    }
    if (StartsWithIgnoringCase(rest, kDwordPrefix)) {
      auto number = ParseHexNumber(rest.substr(kDwordPrefix.size()), 8);
      if (!number) return std::nullopt;
      value.type = REG_DWORD;
      // Stored lowest byte first: dword:12345678 becomes 78 56 34 12.
      for (int shift = 0; shift < 32; shift += 8) value.data.push_back(uint8_t(*number >> shift));
      return value;
    }
    if (!StartsWithIgnoringCase(rest, kHexPrefix)) return std::nullopt;
    rest.remove_prefix(kHexPrefix.size());
    value.type = REG_BINARY;
    if (!rest.empty() && rest.front() == u'(') {
      size_t close = rest.find(u')');
      if (close == std::u16string_view::npos) return std::nullopt;
      // "hex(2)" gives type 2; "hex()" has no digits and fails.
      auto type = ParseHexNumber(rest.substr(1, close - 1), 8);
      if (!type) return std::nullopt;
      value.type = *type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != u':') return std::nullopt;
    // May move m_next past the lines it joins, so Parse resumes after the whole list.
    auto list = JoinContinuedList(rest.substr(1));
    if (!list) return std::nullopt;
    auto data = ParseHexList(*list);
    if (!data) return std::nullopt;
    value.data = std::move(*data);
    return value;
  }

  // A hex list may go on over following lines, each but the last ending in "\".
  std::optional<std::u16string> JoinContinuedList(std::u16string_view first) {
    std::u16string list;
    std::u16string_view part = TrimEnd(first);
    while (part.ends_with(u'\\')) {
      list += part.substr(0, part.size() - 1);
      // A backslash on the last line promises more data, so the text ends too early.
      if (m_next >= m_lines.size()) return std::nullopt;
      // A blank line ends the list here; the comma before it then makes ParseHexList fail.
      part = Trim(m_lines[m_next++]);
    }
    list += part;
    return list;
  }

  std::vector<std::u16string_view> m_lines;
  size_t m_next = 0;
};

// ----- Writing -----

void AppendQuoted(std::u16string& out, std::u16string_view text) {
  out += u'"';
  for (char16_t c : text) {
    // These are the two escapes ParseQuoted undoes. A line break would be copied as it is and
    // split the line, so the text must hold none.
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  out += u'"';
}

void AppendHexByte(std::u16string& out, uint8_t byte) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// The string a REG_SZ holds, when it can be written as "text" and read back to the
// same bytes: one terminating null, no other null, no line break.
std::optional<std::u16string> TextForm(const RegistryValue& value) {
  const auto& data = value.data;
  if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string text;
  // Stops before the last pair, which must be the terminator. For 41 00 00 00 the loop reads only
  // "A"; for 00 00 it reads nothing and the text is empty.
  for (size_t i = 0; i + 2 < data.size(); i += 2) {
    auto c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0) return std::nullopt;
    text += c;
  }
  if (data[data.size() - 2] != 0 || data.back() != 0) return std::nullopt;
  // Keeps out unpaired surrogates too, which would not survive UTF-8; such a value goes out as
  // hex.
  if (!IsValidValueName(text)) return std::nullopt;
  return text;
}

void AppendValue(std::u16string& out, const RegistryValue& value) {
  // Counts the name towards the first line's width.
  size_t lineStart = out.size();
  if (value.name.empty()) {
    out += u'@';
  } else {
    AppendQuoted(out, value.name);
  }
  out += u'=';

  if (auto text = TextForm(value)) {
    AppendQuoted(out, *text);
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    out += kDwordPrefix;
    // Highest byte first, the reverse of the stored order. A REG_DWORD that is not four bytes long
    // takes the hex form below, which keeps its length.
    for (int i = 3; i >= 0; --i) AppendHexByte(out, value.data[i]);
  } else {
    out += kHexPrefix;
    if (value.type != REG_BINARY) {
      static constexpr char16_t kDigits[] = u"0123456789abcdef";
      std::u16string digits;
      // Builds the digits from the lowest up: 0x1f puts down "f", then "1" before it. The empty
      // test lets type 0 still write "0".
      for (DWORD type = value.type; digits.empty() || type != 0; type >>= 4) {
        digits.insert(digits.begin(), kDigits[type & 0xF]);
      }
      out += u'(' + digits + u')';
    }
    out += u':';
    for (size_t i = 0; i < value.data.size(); ++i) {
      AppendHexByte(out, value.data[i]);
      // No comma or continuation after the last byte, as either would make the list unreadable.
      if (i + 1 == value.data.size()) break;
      out += u',';
      // A line at 76 columns still takes one more byte and comma, reaching 79, and the backslash
      // makes 80.
      if (out.size() - lineStart >= kHexLineLimit) {
        out += u"\\\n  ";
        // The two spaces of indent count towards the new line's width.
        lineStart = out.size() - 2;
      }
    }
  }
  out += u'\n';
}

}  // namespace

std::optional<RegistryHive> ParseHiveText(std::string_view bytes) {
  auto text = DecodeHiveBytes(bytes);
  // A null character never belongs in the text; it marks a file cut or overwritten.
  if (!text || text->find(u'\0') != std::u16string::npos) return std::nullopt;
  // `text` stays alive through the call, as the parser's lines point into it.
  return HiveParser(*text).Parse();
}

std::string FormatHiveText(const RegistryHive& hive) {
  // Widens the header character by character, as IsHeader does when comparing.
  std::u16string out(kHiveHeader.begin(), kHiveHeader.end());
  out += u"\n\n";
  for (const auto& key : hive.keys) {
    out += u'[';
    out += kHiveRoot;
    // The root is written without a trailing backslash, which ParseSection would refuse.
    if (!key.path.empty()) {
      out += u'\\';
      out += key.path;
    }
    out += u"]\n";
    for (const auto& value : key.values) AppendValue(out, value);
    out += u'\n';
  }
  // No byte order mark is written; DecodeHiveBytes reads such text as UTF-8.
  return EncodeUtf8(out);
}
