#include "secretref/secretref.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"

namespace kpz::secretref {

namespace {

constexpr std::string_view kSep = "://";

bool SchemeChar(char c) { return base::IsASCIIAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Query unescaping: "+" is a space, %XX a byte; a bad escape is an error
// naming the escape (at most three characters of it).
base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Fail(base::NewError("invalid URL escape " + base::Quote(bad)));
      }
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string KnownSchemesList() {
  std::string s;
  for (std::string_view k : kKnownSchemes) {
    if (!s.empty()) s += ", ";
    s += k;
  }
  return s;
}

bool IsKnownScheme(std::string_view scheme) {
  return std::find(kKnownSchemes.begin(), kKnownSchemes.end(), scheme) != kKnownSchemes.end();
}

std::string Ref::Option(std::string_view name) const {
  auto it = Params.find(std::string(name));
  if (it == Params.end() || it->second.empty()) return "";
  return it->second.front();
}

bool IsRef(std::string_view text) {
  size_t at = text.find(kSep);
  if (at == std::string_view::npos) return false;
  return IsKnownScheme(text.substr(0, at));
}

bool LooksLikeRef(std::string_view text) {
  size_t at = text.find(kSep);
  if (at == std::string_view::npos || at == 0) return false;
  if (at + kSep.size() >= text.size()) return false;
  std::string_view scheme = text.substr(0, at);
  return std::all_of(scheme.begin(), scheme.end(), SchemeChar);
}

base::Result<Options> ParseQuery(std::string_view query) {
  Options out;
  base::Error first;
  while (!query.empty()) {
    std::string_view piece;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      piece = query;
      query = {};
    } else {
      piece = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = base::NewError("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto k = QueryUnescape(name);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    out[*k].push_back(std::move(*v));
  }
  if (first) return base::Fail(first);
  return out;
}

base::Result<Ref> Parse(std::string_view text) {
  size_t at = text.find(kSep);
  if (at == std::string_view::npos) {
    return base::Fail(kpzerr::New(
        "KPZ-CFG-0006", kpzerr::kConfig, base::Sprintf("%q is not a secret reference", text),
        "a reference looks like aws-sm://<secret-id>; see the supported schemes: " +
            KnownSchemesList()));
  }
  std::string_view scheme = text.substr(0, at);
  std::string_view rest = text.substr(at + kSep.size());
  if (!IsKnownScheme(scheme)) {
    return base::Fail(kpzerr::New("KPZ-CFG-0006", kpzerr::kConfig,
                                  base::Sprintf("unknown secret reference scheme %q", scheme),
                                  "supported schemes: " + KnownSchemesList()));
  }
  Ref ref;
  ref.Scheme = std::string(scheme);
  ref.Raw = std::string(text);
  if (scheme == "literal") {
    if (rest.empty()) {
      return base::Fail(kpzerr::New("KPZ-CFG-0006", kpzerr::kConfig,
                                    "literal:// reference is empty",
                                    "put the value after literal://"));
    }
    ref.Path = std::string(rest);
    return ref;
  }
  std::string_view location = rest;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    location = rest.substr(0, q);
    auto opts = ParseQuery(rest.substr(q + 1));
    if (!opts) {
      return base::Fail(kpzerr::Wrap(
          "KPZ-CFG-0006", kpzerr::kConfig, base::Sprintf("the options on %q are not valid", text),
          "options are query parameters, e.g. aws-sm://prod/db?key=password&region=us-east-1",
          opts.error()));
    }
    ref.Params = std::move(*opts);
    ref.Key = ref.Option("key");
    ref.Version = ref.Option("version");
  }
  if (!location.empty() && location.back() == '/') location.remove_suffix(1);
  if (location.empty()) {
    return base::Fail(
        kpzerr::New("KPZ-CFG-0006", kpzerr::kConfig, base::Sprintf("%q names no secret", text),
                    "put the secret's location after the scheme, e.g. aws-sm://prod/db-admin"));
  }
  ref.Path = std::string(location);
  return ref;
}

std::string SafeString(std::string_view text) {
  if (!IsRef(text)) return "[literal value]";
  if (text.starts_with("literal://")) return "literal://[redacted]";
  return std::string(text);
}

void Registry::Register(std::shared_ptr<const Resolver> resolver) {
  if (!resolver) return;
  resolvers_[resolver->Scheme()] = std::move(resolver);
}

std::vector<std::string> Registry::Schemes() const {
  std::vector<std::string> out;
  for (std::string_view k : kKnownSchemes) {
    if (resolvers_.count(k)) out.emplace_back(k);
  }
  for (const auto& [scheme, r] : resolvers_) {
    if (!IsKnownScheme(scheme)) out.push_back(scheme);
  }
  return out;
}

const Resolver* Registry::Find(std::string_view scheme) const {
  auto it = resolvers_.find(scheme);
  return it == resolvers_.end() ? nullptr : it->second.get();
}

base::Result<std::string> Registry::Resolve(const base::Context& ctx, std::string_view text) const {
  if (!LooksLikeRef(text)) return std::string(text);
  auto ref = Parse(text);
  if (!ref) return base::Fail(ref.error());
  const Resolver* r = Find(ref->Scheme);
  if (!r) {
    return base::Fail(
        kpzerr::New("KPZ-CFG-0006", kpzerr::kConfig,
                    base::Sprintf("this build cannot resolve %s:// references", ref->Scheme),
                    "available in this build: " + base::JoinStrings(Schemes(), ", ")));
  }
  return r->Resolve(ctx, *ref);
}

Registry NewRegistry() {
  Registry r;
  r.Register(NewFileResolver());
  r.Register(NewEnvResolver());
  r.Register(NewLiteralResolver());
  return r;
}

}  // namespace kpz::secretref
