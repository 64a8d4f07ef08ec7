// A reader for OpenSSH authorized_keys lines, used to check the keys that a
// checkout request hands to the gateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kpz::ovrane {

struct AuthorizedKeyLine {
  std::string Algorithm;  // from the key blob
  std::string Blob;       // the public key in SSH wire encoding
  std::string Comment;
  std::vector<std::string> Options;
  std::string Rest;  // the text after the line that held the key
};

// The first public key in an authorized_keys text: blank lines and "#"
// comments are skipped, an options field in front of the key is read, the key
// type word is taken from the blob. No key: "ssh: no key found".
base::Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view in);

// The SSH wire encoding of a public key: its algorithm when the blob is a
// well-formed key of a known algorithm with nothing after it.
base::Result<std::string> ParsePublicKeyBlob(std::string_view blob);


}  // namespace kpz::ovrane
