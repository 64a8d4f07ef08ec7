// Byte encodings shared by every client: Base64 (standard and URL-safe) and
// UTF-16LE.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kpz::base {

// Standard Base64 (RFC 4648 section 4) with padding, on one line.
std::string Base64Encode(std::string_view data);
// Strict standard Base64: padding required, no white space, no other
// alphabet; the error names the first offending input byte.
Result<std::string> Base64Decode(std::string_view in);
// URL-safe Base64 without padding (RFC 4648 section 5), as JWTs use.
std::string Base64URLEncode(std::string_view data);
// URL-safe Base64, padding optional.
Result<std::string> Base64URLDecode(std::string_view in);

// UTF-8 to UTF-16LE bytes. Invalid UTF-8 (bad or overlong sequences,
// surrogates, beyond U+10FFFF) is an error: a password or script must never
// be changed silently.
Result<std::string> UTF16LE(std::string_view utf8);

}  // namespace kpz::base
