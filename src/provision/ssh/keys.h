// Generated SSH key pairs for the key methods.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kpz::provision::ssh {

// RSA sizes: 0 means kDefaultRSABits; below kMinRSABits is refused, and so is
// anything above kMaxRSABits, whose generation could outlive a run's deadline.
inline constexpr int kDefaultRSABits = 4096;
inline constexpr int kMinRSABits = 2048;
inline constexpr int kMaxRSABits = 16384;

struct KeyPair {
  std::string Type;               // "ed25519" or "rsa"
  std::string PrivateKeyPEM;      // OpenSSH private-key format, unencrypted, as PEM
  std::string PublicKey;          // "ssh-ed25519 AAAA..." without a newline
  std::string AuthorizedKeyLine;  // PublicKey, a space and the comment
  std::string Comment;
};

// key_type is trimmed and lower-cased: "" or "ed25519", or "rsa" with bits.
base::Result<KeyPair> GenerateKey(std::string_view key_type, int64_t bits,
                                  std::string_view comment);

}  // namespace kpz::provision::ssh
