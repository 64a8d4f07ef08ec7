// Password generation from the 66 unreserved URI characters, drawn
// uniformly from a cryptographically secure source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kpz::secret {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
inline constexpr int kDefaultLength = 32;
inline constexpr int kMinLength = 16;
// Far beyond any password policy; a larger request is a mistake that would
// only exhaust memory.
inline constexpr int kMaxLength = 1024;
inline constexpr int kPolicyAttempts = 100;

// Fills the buffer with random bytes or fails.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;
// OpenSSL's RAND_bytes.
const RandomSource& SystemRandom();

// length 0 means 32; below 16 or above 1024 fails. "generating password: %w" when the
// random source fails.
base::Result<std::string> Password(int length);
base::Result<std::string> Password(int length, const RandomSource& random);

// A password holding at least one of A-Z, a-z and 0-9; at most 100 draws.
base::Result<std::string> PasswordWithPolicy(int length);
base::Result<std::string> PasswordWithPolicy(int length, const RandomSource& random);

}  // namespace kpz::secret
