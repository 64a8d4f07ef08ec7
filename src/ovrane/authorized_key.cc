#include "ovrane/authorized_key.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace kpz::ovrane {

namespace {

// Reads SSH wire-encoded fields (RFC 4251) off the front of a buffer.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}

  bool String(std::string_view* out) {
    if (in_.size() < 4) return false;
    uint32_t n = (uint32_t(uint8_t(in_[0])) << 24) | (uint32_t(uint8_t(in_[1])) << 16) |
                 (uint32_t(uint8_t(in_[2])) << 8) | uint32_t(uint8_t(in_[3]));
    if (in_.size() - 4 < n) return false;
    *out = in_.substr(4, n);
    in_.remove_prefix(4 + n);
    return true;
  }
  bool Empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

base::Error ShortRead() { return base::NewError("ssh: short read"); }

// An ECDSA point in uncompressed form for a curve of the given field size.
bool ValidPoint(std::string_view point, size_t field_bytes) {
  return point.size() == 1 + 2 * field_bytes && point[0] == 0x04;
}

size_t CurveFieldBytes(std::string_view curve) {
  if (curve == "nistp256") return 32;
  if (curve == "nistp384") return 48;
  if (curve == "nistp521") return 66;
  return 0;
}

base::Error ParseKeyBody(std::string_view algo, WireReader& r) {
  std::string_view a, b, c, d;
  if (algo == "ssh-ed25519") {
    if (!r.String(&a)) return ShortRead();
    if (a.size() != 32) return base::NewError("ssh: invalid size for ed25519 key");
    return nullptr;
  }
  if (algo == "sk-ssh-ed25519@openssh.com") {
    if (!r.String(&a) || !r.String(&b)) return ShortRead();
    if (a.size() != 32) return base::NewError("ssh: invalid size for ed25519 key");
    return nullptr;
  }
  if (algo == "ssh-rsa") {
    if (!r.String(&a) || !r.String(&b)) return ShortRead();
    // The exponent: at most 24 bits, odd and at least 3.
    if (!a.empty() && (uint8_t(a[0]) & 0x80)) return base::NewError("ssh: incorrect exponent");
    std::string_view e = a;
    while (!e.empty() && e[0] == 0) e.remove_prefix(1);
    if (e.size() > 3) return base::NewError("ssh: exponent too large");
    int64_t v = 0;
    for (char ch : e) v = (v << 8) | uint8_t(ch);
    if (v < 3 || (v & 1) == 0) return base::NewError("ssh: incorrect exponent");
    return nullptr;
  }
  if (algo == "ssh-dss") {
    std::string_view y;
    if (!r.String(&a) || !r.String(&b) || !r.String(&c) || !r.String(&y)) return ShortRead();
    return nullptr;
  }
  constexpr std::string_view kECDSA = "ecdsa-sha2-";
  constexpr std::string_view kSKECDSA = "sk-ecdsa-sha2-nistp256@openssh.com";
  if (algo.starts_with(kECDSA) || algo == kSKECDSA) {
    std::string_view want = algo == kSKECDSA ? "nistp256" : algo.substr(kECDSA.size());
    size_t field = CurveFieldBytes(want);
    if (field == 0) return base::Errorf("ssh: unknown key algorithm: %s", algo);
    if (!r.String(&a) || !r.String(&b)) return ShortRead();
    if (a != want) return base::NewError("ssh: curve name mismatch");
    if (!ValidPoint(b, field)) return base::NewError("ssh: invalid curve point");
    if (algo == kSKECDSA && !r.String(&c)) return ShortRead();
    return nullptr;
  }
  return base::Errorf("ssh: unknown key algorithm: %s", algo);
}

// The key part of a line: Base64 blob, then an optional comment.
base::Result<AuthorizedKeyLine> ParseKeyField(std::string_view in) {
  in = base::TrimSpace(in);
  size_t i = in.find_first_of(" \t");
  if (i == std::string_view::npos) i = in.size();
  auto blob = base::Base64Decode(in.substr(0, i));
  if (!blob) return base::Fail(blob.error());
  auto algo = ParsePublicKeyBlob(*blob);
  if (!algo) return base::Fail(algo.error());
  AuthorizedKeyLine out;
  out.Algorithm = *algo;
  out.Blob = std::move(*blob);
  out.Comment = std::string(base::TrimSpace(in.substr(i)));
  return out;
}


}  // namespace

base::Result<std::string> ParsePublicKeyBlob(std::string_view blob) {
  WireReader r(blob);
  std::string_view algo;
  if (!r.String(&algo)) return base::Fail(ShortRead());
  if (base::Error err = ParseKeyBody(algo, r)) return base::Fail(err);
  if (!r.Empty()) return base::Fail(base::NewError("ssh: trailing junk in public key"));
  return std::string(algo);
}

base::Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    std::string_view rest;
    size_t end = in.find('\n');
    if (end != std::string_view::npos) {
      rest = in.substr(end + 1);
      in = in.substr(0, end);
    }
    end = in.find('\r');
    if (end != std::string_view::npos) in = in.substr(0, end);
    in = base::TrimSpace(in);
    if (in.empty() || in[0] == '#') {
      in = rest;
      continue;
    }
    size_t i = in.find_first_of(" \t");
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    if (auto key = ParseKeyField(in.substr(i))) {
      key->Rest = std::string(rest);
      return key;
    }

    // No key after the first word: maybe an options field stands in front.
    bool in_quote = false;
    std::vector<std::string> options;
    size_t option_start = 0;
    for (i = 0; i < in.size(); ++i) {
      char b = in[i];
      bool is_end = !in_quote && (b == ' ' || b == '\t');
      if ((b == ',' && !in_quote) || is_end) {
        if (i > option_start) options.emplace_back(in.substr(option_start, i - option_start));
        option_start = i + 1;
      }
      if (is_end) break;
      if (b == '"' && (i == 0 || in[i - 1] != '\\')) in_quote = !in_quote;
    }
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
    if (i >= in.size()) {
      in = rest;
      continue;
    }
    in = in.substr(i);
    i = in.find_first_of(" \t");
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    if (auto key = ParseKeyField(in.substr(i))) {
      key->Options = std::move(options);
      key->Rest = std::string(rest);
      return key;
    }
    in = rest;
  }
  return base::Fail(base::NewError("ssh: no key found"));
}

}  // namespace kpz::ovrane
