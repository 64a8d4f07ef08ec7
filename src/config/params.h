// Parameters of one invocation: KPZ_ environment variables (and five names a
// gateway host sets), the configuration file's params map, and the resolved
// values of parameters that held secret references.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/env.h"
#include "secretref/secretref.h"

namespace kpz::config {

// The configuration file's params map: key as written to text.
using FileParams = std::map<std::string, std::string>;

// "KPZ_" + the name trimmed and upper-cased.
std::string EnvName(std::string_view name);
// The environment names looked up for a parameter: its EnvName, then its
// gateway-host name when it has one.
std::vector<std::string> Candidates(std::string_view name);
// The five gateway-host variable names, sorted.
const std::vector<std::string>& HostVariables();

// What a lookup found. Source is the variable's name or "file:" + key.
struct LookupResult {
  std::string Value;
  std::string Source;
  bool Found = false;
  explicit operator bool() const { return Found; }
};

class Reader;

// A cheap value: three shared, immutable maps. Copies share them.
class Params {
 public:
  Params() = default;

  // Value, source and found. Only a non-empty text is found; a resolved
  // value recorded under the source is given instead (and may be empty).
  LookupResult Lookup(std::string_view name) const;
  std::string String(std::string_view name, std::string_view def) const;
  // The plain error "required parameter %q is not set (looked for %s)".
  base::Result<std::string> Require(std::string_view name) const;
  // The converted value, or the default when not found. A malformed value
  // gives the default together with a KPZ-CFG-0002 record.
  std::pair<bool, base::Error> Bool(std::string_view name, bool def) const;
  std::pair<int64_t, base::Error> Int(std::string_view name, int64_t def) const;
  std::pair<base::Duration, base::Error> Duration(std::string_view name, base::Duration def) const;
  // Items split at runs of commas and white space; empty when not found.
  std::vector<std::string> List(std::string_view name) const;
  // A secret parameter, from its own value or from the file that the
  // parameter name+"_file" names. registry may be null. Not found: "".
  base::Result<std::string> Secret(const base::Context& ctx, std::string_view name,
                                   const secretref::Registry* registry) const;
  // Names of the environment variables that are parameters (every KPZ_ name
  // and every gateway-host name present), sorted. Never values.
  std::vector<std::string> Keys() const;
  const config::Env& Env() const;
  config::Reader Reader() const;

  // Resolves, once, every parameter whose winning value is a secret
  // reference; the first failure is returned.
  base::Result<Params> ResolveReferences(const base::Context& ctx,
                                         const secretref::Registry* registry) const;

  // Resolved values of parameters whose name marks a secret (see
  // audit::IsSensitiveKey), and every value a cloud secret store returned,
  // for registration with the redactor.
  std::vector<std::string> SensitiveResolvedValues() const;

  // The file's params map, or null.
  const FileParams* File() const { return file_.get(); }

  // The raw lookup, without resolved values.
  LookupResult LookupRaw(std::string_view name) const;
  // How the parameter's value may appear in a message: the value as found,
  // or, for a value resolved from a secret reference, the reference's safe
  // form (never the resolved text).
  std::string Shown(std::string_view name) const;

 private:
  friend Params NewParams(config::Env env, std::shared_ptr<const FileParams> file);
  std::shared_ptr<const config::Env> env_;
  std::shared_ptr<const FileParams> file_;
  std::shared_ptr<const std::map<std::string, std::string>> resolved_;
};

// Params without resolved values. file may be null (no file map); the
// second form shares the map instead of copying it.
Params NewParams(config::Env env, const FileParams* file = nullptr);
Params NewParams(config::Env env, std::shared_ptr<const FileParams> file);

// Collects conversion errors of one flow of control.
class Reader {
 public:
  explicit Reader(Params p) : p_(std::move(p)) {}

  bool Bool(std::string_view name, bool def);
  int64_t Int(std::string_view name, int64_t def);
  base::Duration Duration(std::string_view name, base::Duration def);
  std::string Secret(const base::Context& ctx, std::string_view name,
                     const secretref::Registry* registry);
  std::string String(std::string_view name, std::string_view def) const;
  std::vector<std::string> List(std::string_view name) const;
  // None when nothing was collected; else one joined error, in order.
  base::Error Err() const;

  const Params& params() const { return p_; }

 private:
  Params p_;
  std::vector<base::Error> errs_;
};

// Resolves one value that may be a secret reference (IsRef); other values
// come back unchanged. source names where the value was found.
base::Result<std::string> ResolveValue(const base::Context& ctx, std::string_view source,
                                       std::string_view value, const secretref::Registry* registry);

// Conversions of parameter texts (the value as found; errors are plain and
// carry no text of the value).
base::Result<bool> ParseBoolParam(std::string_view value);
base::Result<base::Duration> ParseDurationParam(std::string_view value);
std::vector<std::string> SplitList(std::string_view value);

}  // namespace kpz::config
