// Text helpers with Go's semantics where the system's messages rely on them.
// ASCII rules are explicit ranges, never <cctype> (locale-dependent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kpz::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 rune; invalid input gives kRuneError with *size 1
// (0 for empty input).
char32_t DecodeRune(std::string_view s, int* size);
void AppendRune(std::string* out, char32_t r);
// Go's unicode.IsPrint, approximated without full tables: controls,
// separators other than ASCII space, format characters, surrogates and
// non-characters are not printable.
bool IsPrintRune(char32_t r);
// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);

inline bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsASCIILower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsASCIIAlpha(char c) { return IsASCIILower(c) || IsASCIIUpper(c); }
inline bool IsASCIIAlnum(char c) { return IsASCIIAlpha(c) || IsASCIIDigit(c); }
// The value of a hexadecimal digit, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline char ToLowerASCII(char c) { return IsASCIIUpper(c) ? static_cast<char>(c + 32) : c; }
inline char ToUpperASCII(char c) { return IsASCIILower(c) ? static_cast<char>(c - 32) : c; }
std::string ToLower(std::string_view s);  // ASCII letters only
std::string ToUpper(std::string_view s);  // ASCII letters only

// Go's strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);
// Go's strings.Fields: split around runs of white space.
std::vector<std::string> Fields(std::string_view s);
// Go's strings.Split (an empty input gives one empty piece).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// POSIX shell single quotes around every word, even a plain one: each "'"
// becomes '\''.
std::string SingleQuote(std::string_view s);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool ContainsFold(std::string_view haystack, std::string_view needle);  // ASCII fold
bool EqualFold(std::string_view a, std::string_view b);                 // ASCII fold

// Go's strconv.ParseInt(s, 10, bits): optional sign, decimal digits only,
// range checked. Errors read as Go's: `strconv.ParseInt: parsing "x": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace kpz::base
