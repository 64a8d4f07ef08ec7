// The service-account key and JWT pieces of the Google resolver, exposed
// for its tests.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kpz::secretref {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The first PEM block as a PKCS #1 or PKCS #8 RSA private key; failures are
// KPZ-AUT-0003 records.
base::Result<PKey> ParseRSAPrivateKey(std::string_view pem);
// header.claims.signature, each URL-safe Base64 without padding; header and
// claims with their keys sorted; RSASSA-PKCS1-v1_5 with SHA-256.
base::Result<std::string> SignJWTRS256(const nlohmann::json& claims, EVP_PKEY* key,
                                       const std::string& key_id);

}  // namespace kpz::secretref
