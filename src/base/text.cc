/*
 * Text helpers, some aware of UTF-8 and some working on plain bytes. DecodeRune underlies the
 * first group: it reports failure as kRuneError with size 1, or size 0 for empty input, and
 * trimming and field splitting depend on that size. Case changes, splitting on a separator and
 * replacing do not decode. The parsers build their errors with Errorf, whose %q comes back here to
 * decode.
 */
#include "base/text.h"

#include <limits>

#include "base/format.h"

namespace kpz::base {

char32_t DecodeRune(std::string_view s, int* size) {
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  int n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could start only overlong forms, 0x80 to 0xBF are continuation bytes, and values
  // above 0xF4 lead past U+10FFFF; they all end in the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *size = 1;
    return kRuneError;
  }
  if (static_cast<int>(s.size()) < n) {
    *size = 1;
    return kRuneError;
  }
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *size = 1;
      return kRuneError;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29,
    // which is 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF decodes to 0x2F, below the three-byte minimum of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *size = 1;
    return kRuneError;
  }
  *size = n;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so kRuneError is written in their
  // place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x061C || r == 0x180E)
    return false;
  // The mask ignores the plane and the lowest bit, so this catches the last two code points of a
  // plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xE0000) return false;                // tags, private use planes
  return r <= 0x10FFFF;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

namespace {
// Size of the white-space rune at the start (0 if none).
int SpaceAt(std::string_view s) {
  int n;
  char32_t r = DecodeRune(s, &n);
  if (n == 0 || (r == kRuneError && n == 1)) return 0;
  return IsSpaceRune(r) ? n : 0;
}
// Size of the white-space rune that ends s (0 if none).
int SpaceBefore(std::string_view s) {
  // Steps back over continuation bytes to the lead byte, four at most, the longest UTF-8 form. The
  // rune must fill exactly back bytes, so a broken tail is not taken for space. E2 80 A8 stops at
  // back 3 with U+2028.
  for (int back = 1; back <= 4 && back <= static_cast<int>(s.size()); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (back == 1 && b < 0x80) return IsSpaceRune(b) ? 1 : 0;
    if ((b & 0xC0) != 0x80) {
      int n;
      char32_t r = DecodeRune(s.substr(s.size() - back), &n);
      return (n == back && IsSpaceRune(r)) ? back : 0;
    }
  }
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    int n = SpaceAt(s);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    int n = SpaceBefore(s);
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means no field is open, so a run of spaces adds no empty strings.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    int n = SpaceAt(s.substr(i));
    if (n) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte may land inside a rune, but a continuation byte does not decode alone, so no
      // field is cut there.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at pos forever, so s is cut into bytes. Empty s gives an empty
  // list here, but one empty string with a real separator.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A POSIX shell has no escape inside single quotes, so a quote closes the string, adds \' and
// reopens it: it's becomes 'it'\''s'.
std::string SingleQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding goes byte by byte and keeps the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  auto syntax = [&] {
    return Fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
  };
  if (s.empty()) return syntax();
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return syntax();
  // The largest magnitude, reached only by negative numbers: for 8 bits it is 128, so "-128"
  // passes and "128" is out of range. bits must be at least 1.
  const uint64_t limit = (bits >= 64 ? uint64_t{1} << 63 : uint64_t{1} << (bits - 1));
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (!IsASCIIDigit(s[i])) return syntax();
    // Digits are still checked after an overflow, so "999x" is a syntax error and not a range
    // error.
    if (!overflow) {
      // Keeps v * 10 + 9 from wrapping around in 64 bits.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        if (v > limit) overflow = true;
      }
    }
  }
  if (overflow || (!neg && v == limit)) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  }
  // Negates while unsigned, because 2^63 has no positive int64_t; 0 - v is 2^63 again and converts
  // to the lowest value.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  // Other mixes of case, such as "tRUE", and surrounding spaces are refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Errorf("strconv.ParseBool: parsing %q: invalid syntax", s));
}

}  // namespace kpz::base
