/*
 * Looks up parameters in layers and converts their texts. LookupRaw takes the first non-empty
 * text, from the environment before the file map, and Lookup swaps in the resolved text recorded
 * under the same source. The typed getters build on these two, and Reader wraps them to gather
 * errors instead of returning each one. ResolveReferences makes a second Params with the resolved
 * map filled; until it has run, String, Int and the like see the reference text itself, while
 * Secret can still resolve one on demand.
 */
#include "config/params.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include "audit/redactor.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"

namespace kpz::config {

namespace {

struct Legacy {
  std::string_view param;
  std::string_view env;
};

constexpr std::array<Legacy, 5> kLegacyEnv = {{
    {"ovrane_url", "OVRANE_SERVER_TELEMETRY_REVIEW_BASE_URL"},
    {"ovrane_broker_api_url", "OVRANE_BROKER_API_URL"},
    {"ovrane_broker_api_token_file", "OVRANE_BROKER_API_TOKEN_FILE"},
    {"ovrane_ca_cert_path", "OVRANE_CA_CERT"},
    {"ovrane_insecure_skip_verify", "OVRANE_TLS_INSECURE"},
}};

// Never freed, so the reference that Params::Env hands out stays valid even while static objects
// are destroyed.
const config::Env& EmptyEnv() {
  static const config::Env* e = new config::Env();
  return *e;
}

// Go's filepath.Clean for slash-separated paths.
std::string CleanPath(std::string_view p) {
  bool rooted = p.starts_with('/');
  std::vector<std::string> out;
  for (const std::string& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    // A .. removes the part before it, unless that part is itself a kept ..; at the root it is
    // dropped. So a/../../b gives ../b, and /../b gives /b.
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = base::JoinStrings(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

base::Result<std::string> AbsPath(std::string_view p) {
  if (p.starts_with('/')) return CleanPath(p);
  std::string buf(4096, '\0');
  // getcwd reports ERANGE when the buffer is too short, so the buffer doubles from 4096 bytes; the
  // last try is made with 2 MiB.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return base::Fail(base::PathError("getwd", ".", errno));
    }
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminating zero, or the padding zeros would end up inside the joined
  // path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return CleanPath(buf + "/" + std::string(p));
}

// The parameter name a source name stands for ("" when unknown).
std::string ParamOfSource(std::string_view source) {
  // Undoes what LookupRaw put in Source: file:DB_HOST gives db_host and KPZ_API_TOKEN gives
  // api_token.
  if (source.starts_with("file:")) return base::ToLower(source.substr(5));
  if (source.starts_with("KPZ_")) return base::ToLower(source.substr(4));
  for (const Legacy& l : kLegacyEnv) {
    if (l.env == source) return std::string(l.param);
  }
  return "";
}

bool FromCloudStore(std::string_view raw) {
  if (!secretref::IsRef(raw)) return false;
  std::string_view scheme = raw.substr(0, raw.find("://"));
  return scheme == "aws-sm" || scheme == "vault" || scheme == "azure-kv" || scheme == "gcp-sm";
}

// 9223372036, the largest count of whole seconds whose nanoseconds still fit in an int64_t.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

}  // namespace

std::string EnvName(std::string_view name) { return "KPZ_" + base::ToUpper(base::TrimSpace(name)); }

std::vector<std::string> Candidates(std::string_view name) {
  std::vector<std::string> out{EnvName(name)};
  std::string lower = base::ToLower(base::TrimSpace(name));
  for (const Legacy& l : kLegacyEnv) {
    if (l.param == lower) out.emplace_back(l.env);
  }
  return out;
}

const std::vector<std::string>& HostVariables() {
  static const std::vector<std::string>* v = [] {
    auto* out = new std::vector<std::string>();
    for (const Legacy& l : kLegacyEnv) out->emplace_back(l.env);
    std::sort(out->begin(), out->end());
    return out;
  }();
  return *v;
}

Params NewParams(config::Env env, const FileParams* file) {
  return NewParams(std::move(env), file ? std::make_shared<const FileParams>(*file) : nullptr);
}

Params NewParams(config::Env env, std::shared_ptr<const FileParams> file) {
  Params p;
  p.env_ = std::make_shared<const config::Env>(std::move(env));
  p.file_ = std::move(file);
  return p;
}

LookupResult Params::LookupRaw(std::string_view name) const {
  if (env_) {
    for (const std::string& n : Candidates(name)) {
      auto it = env_->find(n);
      // An empty variable counts as unset and the search goes on, so KPZ_DB_USER set to nothing
      // lets db_user from the file win.
      if (it != env_->end() && !it->second.empty()) return {it->second, n, true};
    }
  }
  if (file_) {
    // File keys match in three spellings only: for db_name the keys db_name and DB_NAME are found,
    // but Db_name is not.
    for (const std::string& key : {base::ToLower(name), base::ToUpper(name), std::string(name)}) {
      auto it = file_->find(key);
      if (it != file_->end() && !it->second.empty()) return {it->second, "file:" + key, true};
    }
  }
  return {};
}

LookupResult Params::Lookup(std::string_view name) const {
  LookupResult r = LookupRaw(name);
  // The source is the key because the same parameter can stand in several places: the resolved
  // text belongs only to the one that won.
  if (r.Found && resolved_) {
    auto it = resolved_->find(r.Source);
    if (it != resolved_->end()) r.Value = it->second;
  }
  return r;
}

std::string Params::String(std::string_view name, std::string_view def) const {
  LookupResult r = Lookup(name);
  return r.Found ? r.Value : std::string(def);
}

base::Result<std::string> Params::Require(std::string_view name) const {
  LookupResult r = Lookup(name);
  if (r.Found) return r.Value;
  return base::Fail(base::Errorf("required parameter %q is not set (looked for %s)", name,
                                 base::JoinStrings(Candidates(name), ", ")));
}

base::Result<bool> ParseBoolParam(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "1" || v == "t" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "f" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return base::Fail(base::NewError("not a boolean"));
}

base::Result<base::Duration> ParseDurationParam(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (auto n = base::ParseInt(v)) {
    // Checked before the multiplication below, which would overflow: 9223372037 seconds is already
    // too many, while -5 passes.
    if (*n > kMaxSeconds || *n < -kMaxSeconds) {
      return base::Fail(base::NewError("number of seconds out of range"));
    }
    return base::Duration(*n * 1000000000);
  }
  auto d = base::ParseDuration(v);
  if (!d) return base::Fail(base::NewError("not a duration"));
  return *d;
}

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = base::TrimSpace(cur);
    // The item is copied out before cur is cleared, because t looks into cur. Empty items are
    // dropped, so a,,b gives two.
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

std::string Params::Shown(std::string_view name) const {
  LookupResult raw = LookupRaw(name);
  if (raw.Found && resolved_ && resolved_->count(raw.Source)) {
    return secretref::SafeString(raw.Value);
  }
  return Lookup(name).Value;
}

std::pair<bool, base::Error> Params::Bool(std::string_view name, bool def) const {
  // The raw lookup is kept beside the resolved one because an error message must show the
  // reference, not its resolved text. A reference that resolved to an empty text is an error here,
  // not a silent default.
  LookupResult raw = LookupRaw(name);
  if (!raw.Found) return {def, nullptr};
  LookupResult r = Lookup(name);
  auto v = ParseBoolParam(r.Value);
  if (v) return {*v, nullptr};
  std::string shown = r.Value;
  if (resolved_ && resolved_->count(raw.Source)) shown = secretref::SafeString(raw.Value);
  return {def, kpzerr::New("KPZ-CFG-0002", kpzerr::kConfig,
                           base::Sprintf("parameter %s must be a boolean (1/0, true/false, "
                                         "yes/no, on/off), got %q",
                                         r.Source, shown),
                           "booleans are strict: an unrecognised value is a mistake, not a false")};
}

// Works as Bool does. Text that overflows int64_t, such as 9223372036854775808, is an error with
// the default, never a clamped number.
std::pair<int64_t, base::Error> Params::Int(std::string_view name, int64_t def) const {
  LookupResult raw = LookupRaw(name);
  if (!raw.Found) return {def, nullptr};
  LookupResult r = Lookup(name);
  auto v = base::ParseInt(base::TrimSpace(r.Value));
  if (v) return {*v, nullptr};
  std::string shown = r.Value;
  if (resolved_ && resolved_->count(raw.Source)) shown = secretref::SafeString(raw.Value);
  return {def,
          kpzerr::New("KPZ-CFG-0002", kpzerr::kConfig,
                      base::Sprintf("parameter %s must be an integer, got %q", r.Source, shown),
                      "set a whole number")};
}

std::pair<base::Duration, base::Error> Params::Duration(std::string_view name,
                                                        base::Duration def) const {
  LookupResult raw = LookupRaw(name);
  if (!raw.Found) return {def, nullptr};
  LookupResult r = Lookup(name);
  auto v = ParseDurationParam(r.Value);
  if (v) return {*v, nullptr};
  std::string shown(base::TrimSpace(r.Value));
  if (resolved_ && resolved_->count(raw.Source)) shown = secretref::SafeString(raw.Value);
  return {def,
          kpzerr::New("KPZ-CFG-0002", kpzerr::kConfig,
                      base::Sprintf("parameter %s must be a duration (e.g. 25s) or a number of "
                                    "seconds, got %q",
                                    r.Source, shown),
                      "use a duration with a unit, such as 25s, 5m or 1h, or a bare number of "
                      "seconds")};
}

std::vector<std::string> Params::List(std::string_view name) const {
  LookupResult r = Lookup(name);
  if (!r.Found) return {};
  return SplitList(r.Value);
}

base::Result<std::string> Params::Secret(const base::Context& ctx, std::string_view name,
                                         const secretref::Registry* registry) const {
  std::string candidate;
  LookupResult raw = LookupRaw(name);
  if (raw.Found) {
    // A value that ResolveReferences already fetched is used again, even when registry is null,
    // and is not resolved twice.
    if (resolved_) {
      auto it = resolved_->find(raw.Source);
      if (it != resolved_->end()) return it->second;
    }
    candidate = raw.Value;
  } else {
    // The _file parameter is consulted only when the parameter itself has no text, so an inline
    // value wins over a file.
    std::string file_param = std::string(name) + "_file";
    LookupResult f = Lookup(file_param);
    if (!f.Found) return std::string();
    auto abs = AbsPath(base::TrimSpace(f.Value));
    if (!abs) return base::Fail(base::Errorf("resolving %s: %w", EnvName(file_param), abs.error()));
    candidate = "file://" + abs->substr(1);
  }
  if (registry) {
    auto v = registry->Resolve(ctx, candidate);
    if (!v) {
      return base::Fail(base::Errorf("resolving %s from %s: %w", name,
                                     secretref::SafeString(candidate), v.error()));
    }
    return *v;
  }
  // Without a registry plain text still works, but text shaped like a reference is refused rather
  // than returned as if it were the secret.
  if (!secretref::LooksLikeRef(candidate)) return candidate;
  return base::Fail(
      base::Errorf("parameter %s is a secret reference but no resolver is configured", name));
}

std::vector<std::string> Params::Keys() const {
  std::set<std::string> keys;
  // Presence is enough: a variable with an empty value is listed, although a lookup would pass it
  // over.
  for (const auto& [k, v] : Env()) {
    if (k.starts_with("KPZ_")) keys.insert(k);
  }
  for (const std::string& h : HostVariables()) {
    if (Env().count(h)) keys.insert(h);
  }
  return {keys.begin(), keys.end()};
}

// Inside Params the name Env means this method, so the type has to be written config::Env; the
// same holds for Reader.
const config::Env& Params::Env() const { return env_ ? *env_ : EmptyEnv(); }

config::Reader Params::Reader() const { return config::Reader(*this); }

base::Result<std::string> ResolveValue(const base::Context& ctx, std::string_view source,
                                       std::string_view value,
                                       const secretref::Registry* registry) {
  if (!secretref::IsRef(value)) return std::string(value);
  if (!registry) {
    return base::Fail(kpzerr::New(
        "KPZ-CFG-0006", kpzerr::kConfig,
        base::Sprintf("parameter %s is a reference but no resolver is configured", source),
        "configure a value resolver or supply a literal value"));
  }
  // Parsed first so that a malformed reference fails with the source alone, before anything is
  // fetched; later failures also show the reference as SafeString gives it.
  auto ref = secretref::Parse(value);
  if (!ref) return base::Fail(base::Errorf("resolving %s: %w", source, ref.error()));
  auto v = registry->Resolve(ctx, value);
  if (!v) {
    return base::Fail(
        base::Errorf("resolving %s from %s: %w", source, secretref::SafeString(value), v.error()));
  }
  return *v;
}

base::Result<Params> Params::ResolveReferences(const base::Context& ctx,
                                               const secretref::Registry* registry) const {
  // Only a name with a reference among its values can win with one, so the
  // others (most of a large params map) are not looked up at all.
  std::set<std::string> names;
  for (const auto& [k, v] : Env()) {
    if (k.starts_with("KPZ_") && secretref::IsRef(v)) names.insert(base::ToLower(k.substr(4)));
  }
  // Host variables carry no KPZ_ prefix, so the loop above passes them by; their parameters are
  // always checked.
  for (const Legacy& l : kLegacyEnv) names.emplace(l.param);
  if (file_) {
    for (const auto& [k, v] : *file_) {
      if (secretref::IsRef(v)) names.insert(base::ToLower(k));
    }
  }
  auto resolved = std::make_shared<std::map<std::string, std::string>>();
  // The set is sorted, so when references in alpha and zed would both fail, the error is for alpha
  // and zed is never tried.
  for (const std::string& name : names) {
    // A reference under config is left alone, so Lookup returns its raw text.
    if (name == "config") continue;
    // A signal or the deadline ends resolution between references.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    LookupResult r = LookupRaw(name);
    // The name may have a reference in the file while a plain variable wins; such a hidden
    // reference is never fetched.
    if (!r.Found || !secretref::IsRef(r.Value)) continue;
    auto v = ResolveValue(ctx, r.Source, r.Value, registry);
    if (!v) return base::Fail(v.error());
    (*resolved)[r.Source] = std::move(*v);
  }
  // The copy shares both source maps and replaces only the resolved one, so this object and its
  // other copies keep their old view.
  Params out = *this;
  out.resolved_ = std::move(resolved);
  return out;
}

std::vector<std::string> Params::SensitiveResolvedValues() const {
  std::vector<std::string> out;
  if (!resolved_) return out;
  for (const auto& [source, value] : *resolved_) {
    if (value.empty()) continue;
    std::string param = ParamOfSource(source);
    // What a cloud secret store returns is a secret whatever the name of
    // the parameter that asked for it.
    if (audit::IsSensitiveKey(param) || FromCloudStore(LookupRaw(param).Value)) {
      out.push_back(value);
    }
  }
  return out;
}

bool Reader::Bool(std::string_view name, bool def) {
  auto [v, err] = p_.Bool(name, def);
  // The error is kept and the default returned, so a caller can read all its parameters first and
  // check Err once at the end.
  if (err) errs_.push_back(err);
  return v;
}

int64_t Reader::Int(std::string_view name, int64_t def) {
  auto [v, err] = p_.Int(name, def);
  if (err) errs_.push_back(err);
  return v;
}

base::Duration Reader::Duration(std::string_view name, base::Duration def) {
  auto [v, err] = p_.Duration(name, def);
  if (err) errs_.push_back(err);
  return v;
}

std::string Reader::Secret(const base::Context& ctx, std::string_view name,
                           const secretref::Registry* registry) {
  auto v = p_.Secret(ctx, name, registry);
  if (!v) {
    errs_.push_back(v.error());
    // The empty text also stands for a secret that is not set; only Err tells the two apart.
    return "";
  }
  return *v;
}

std::string Reader::String(std::string_view name, std::string_view def) const {
  return p_.String(name, def);
}

std::vector<std::string> Reader::List(std::string_view name) const { return p_.List(name); }

base::Error Reader::Err() const {
  if (errs_.empty()) return nullptr;
  return base::Join(errs_);
}

}  // namespace kpz::config
