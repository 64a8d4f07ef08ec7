#include "sshkey/sshkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>

#include "base/encoding.h"
#include "base/format.h"

namespace kpz::sshkey {
namespace {

constexpr std::string_view kEd25519Name = "ssh-ed25519";
constexpr std::string_view kRSAName = "ssh-rsa";
constexpr std::string_view kAuthMagic{"openssh-key-v1\0", 15};
constexpr size_t kPEMColumns = 70;
constexpr size_t kBlockSize = 8;  // the "none" cipher's block size

// The oldest queued OpenSSL error as an error value (the queue is emptied).
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::NewError(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::NewError(std::string(what) + ": " + buf);
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

base::Result<BN> GetBN(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1 || b == nullptr) {
    return base::Fail(OpenSSLError(std::string("reading rsa parameter ") + name));
  }
  return BN(b);
}

// The big-endian magnitude of a non-negative bignum; cleared on free.
class Magnitude {
 public:
  explicit Magnitude(const BIGNUM* b) : bytes_(static_cast<size_t>(BN_num_bytes(b)), '\0') {
    if (!bytes_.empty()) BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes_.data()));
  }
  ~Magnitude() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

Wire::~Wire() { Clear(); }

void Wire::U32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  buf_.append(b, 4);
}

void Wire::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
}

void Wire::MPInt(std::string_view m) {
  size_t i = 0;
  while (i < m.size() && m[i] == '\0') ++i;
  m.remove_prefix(i);
  bool pad = !m.empty() && (static_cast<unsigned char>(m[0]) & 0x80) != 0;
  U32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back('\0');
  buf_.append(m);
}

void Wire::Clear() {
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
  buf_.clear();
}

void PrivateKey::Free::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

PrivateKey::~PrivateKey() = default;

std::string_view PrivateKey::AlgorithmName() const {
  return type_ == Type::kEd25519 ? kEd25519Name : kRSAName;
}

base::Result<PrivateKey> GenerateEd25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) return base::Fail(OpenSSLError("EVP_PKEY_Q_keygen"));
  return PrivateKey(PrivateKey::Type::kEd25519, k);
}

base::Result<PrivateKey> GenerateRSA(int bits) {
  if (bits <= 0) return base::Fail(base::Errorf("invalid rsa key size %d", bits));
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (k == nullptr) return base::Fail(OpenSSLError("EVP_PKEY_Q_keygen"));
  return PrivateKey(PrivateKey::Type::kRSA, k);
}

base::Result<std::string> PrivateKey::PublicBlob() const {
  Wire w;
  if (type_ == Type::kEd25519) {
    unsigned char pub[32];
    size_t n = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key_.get(), pub, &n) != 1 || n != sizeof pub) {
      return base::Fail(OpenSSLError("reading the ed25519 public key"));
    }
    w.String(kEd25519Name);
    w.String(std::string_view(reinterpret_cast<char*>(pub), n));
    return w.Take();
  }
  auto n = GetBN(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return base::Fail(n.error());
  auto e = GetBN(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!e) return base::Fail(e.error());
  w.String(kRSAName);
  w.MPInt(Magnitude(e->get()).view());
  w.MPInt(Magnitude(n->get()).view());
  return w.Take();
}

base::Result<std::string> PrivateKey::MarshalOpenSSH(std::string_view comment) const {
  auto blob = PublicBlob();
  if (!blob) return base::Fail(blob.error());

  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return base::Fail(OpenSSLError("drawing the check value"));
  }

  Wire priv;  // the (unencrypted) private section
  priv.U32(check);
  priv.U32(check);
  if (type_ == Type::kEd25519) {
    unsigned char seed[32];
    unsigned char pub[32];
    size_t ns = sizeof seed, np = sizeof pub;
    if (EVP_PKEY_get_raw_private_key(key_.get(), seed, &ns) != 1 || ns != sizeof seed ||
        EVP_PKEY_get_raw_public_key(key_.get(), pub, &np) != 1 || np != sizeof pub) {
      OPENSSL_cleanse(seed, sizeof seed);
      return base::Fail(OpenSSLError("reading the ed25519 key"));
    }
    // OpenSSH keeps the 64-byte form: the seed followed by the public key.
    unsigned char full[64];
    std::copy(seed, seed + 32, full);
    std::copy(pub, pub + 32, full + 32);
    priv.String(kEd25519Name);
    priv.String(std::string_view(reinterpret_cast<char*>(pub), 32));
    priv.String(std::string_view(reinterpret_cast<char*>(full), 64));
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(full, sizeof full);
  } else {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
    priv.String(kRSAName);
    for (const char* name : names) {
      auto b = GetBN(key_.get(), name);
      if (!b) return base::Fail(b.error());
      priv.MPInt(Magnitude(b->get()).view());
    }
  }
  priv.String(comment);
  for (unsigned char pad = 1; priv.str().size() % kBlockSize != 0; ++pad) {
    priv.Raw(std::string_view(reinterpret_cast<char*>(&pad), 1));
  }

  Wire out;
  out.Raw(kAuthMagic);
  out.String("none");  // cipher
  out.String("none");  // kdf
  out.String("");      // kdf options
  out.U32(1);          // number of keys
  out.String(*blob);
  out.String(priv.str());

  std::string b64 = base::Base64Encode(out.str());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += kPEMColumns) {
    pem.append(b64, i, kPEMColumns);
    pem.push_back('\n');
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

std::string AuthorizedKey(std::string_view blob) {
  std::string name;
  if (blob.size() >= 4) {
    uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
    if (len <= blob.size() - 4) name.assign(blob.substr(4, len));
  }
  return name + " " + base::Base64Encode(blob);
}

std::string FingerprintSHA256(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace kpz::sshkey
