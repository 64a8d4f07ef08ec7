// SSH key pairs: generation through OpenSSL, the SSH wire encoding of public
// keys, their authorized_keys form and SHA-256 fingerprint, and the
// unencrypted OpenSSH private-key format ("openssh-key-v1").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace kpz::sshkey {

// One private key held by OpenSSL; move-only. The key material is freed
// (and cleared) by OpenSSL when the object goes.
class PrivateKey {
 public:
  enum class Type { kEd25519, kRSA };

  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey();

  Type type() const { return type_; }
  // The SSH algorithm name: "ssh-ed25519" or "ssh-rsa".
  std::string_view AlgorithmName() const;

  // The public key in SSH wire encoding (the key blob).
  base::Result<std::string> PublicBlob() const;
  // The private key in the OpenSSH private-key format, unencrypted, with the
  // comment embedded, as PEM text ending in a newline.
  base::Result<std::string> MarshalOpenSSH(std::string_view comment) const;

 private:
  friend base::Result<PrivateKey> GenerateEd25519();
  friend base::Result<PrivateKey> GenerateRSA(int bits);
  struct Free {
    void operator()(evp_pkey_st* k) const;
  };
  PrivateKey(Type t, evp_pkey_st* k) : type_(t), key_(k) {}
  Type type_;
  std::unique_ptr<evp_pkey_st, Free> key_;
};

// Fresh keys from the system's cryptographic random source.
base::Result<PrivateKey> GenerateEd25519();
base::Result<PrivateKey> GenerateRSA(int bits);

// "ALGORITHM BASE64BLOB" without a trailing newline, the algorithm taken
// from the blob itself.
std::string AuthorizedKey(std::string_view blob);
// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string FingerprintSHA256(std::string_view blob);


// SSH wire-encoding writer (RFC 4251).
class Wire {
 public:
  ~Wire();
  void U32(uint32_t v);
  void String(std::string_view s);
  // An mpint from a big-endian unsigned magnitude: leading zero bytes
  // dropped, one 0 byte added when the high bit is set.
  void MPInt(std::string_view magnitude);
  void Raw(std::string_view s) { buf_.append(s); }
  const std::string& str() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  // Overwrites the buffer with zeros (for private material).
  void Clear();

 private:
  std::string buf_;
};

}  // namespace kpz::sshkey
