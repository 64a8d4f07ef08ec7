#include "provision/ssh/keys.h"

#include "base/format.h"
#include "base/text.h"
#include "sshkey/sshkey.h"

namespace kpz::provision::ssh {
namespace {

base::Result<KeyPair> Assemble(std::string_view type, const sshkey::PrivateKey& key,
                               std::string_view comment) {
  auto pem = key.MarshalOpenSSH(comment);
  if (!pem) return base::Fail(base::Errorf("marshalling %s private key: %w", type, pem.error()));
  auto blob = key.PublicBlob();
  if (!blob) return base::Fail(base::Errorf("marshalling %s public key: %w", type, blob.error()));
  KeyPair kp;
  kp.Type = std::string(type);
  kp.PrivateKeyPEM = std::move(*pem);
  kp.PublicKey = sshkey::AuthorizedKey(*blob);
  kp.AuthorizedKeyLine = kp.PublicKey + " " + std::string(comment);
  kp.Comment = std::string(comment);
  return kp;
}

base::Result<KeyPair> GenerateED25519(std::string_view comment) {
  auto key = sshkey::GenerateEd25519();
  if (!key) return base::Fail(base::Errorf("generating ed25519 key: %w", key.error()));
  return Assemble("ed25519", *key, comment);
}

base::Result<KeyPair> GenerateRSA(int bits, std::string_view comment) {
  auto key = sshkey::GenerateRSA(bits);
  if (!key) return base::Fail(base::Errorf("generating %d-bit rsa key: %w", bits, key.error()));
  return Assemble("rsa", *key, comment);
}

}  // namespace

base::Result<KeyPair> GenerateKey(std::string_view key_type, int64_t bits,
                                  std::string_view comment) {
  if (comment.find_first_of(" \t\n\r") != std::string_view::npos) {
    return base::Fail(base::Errorf("key comment %q must not contain whitespace", comment));
  }
  std::string type = base::ToLower(base::TrimSpace(key_type));
  if (type.empty() || type == "ed25519") return GenerateED25519(comment);
  if (type == "rsa") {
    if (bits == 0) bits = kDefaultRSABits;
    if (bits < kMinRSABits) {
      return base::Fail(base::Errorf("rsa key size %d is too small (minimum %d)", bits, kMinRSABits));
    }
    if (bits > kMaxRSABits) {
      return base::Fail(base::Errorf("rsa key size %d is too large (maximum %d)", bits, kMaxRSABits));
    }
    return GenerateRSA(static_cast<int>(bits), comment);
  }
  return base::Fail(
      base::Errorf("unsupported key type %q (want %s or %s)", key_type, "ed25519", "rsa"));
}

}  // namespace kpz::provision::ssh
