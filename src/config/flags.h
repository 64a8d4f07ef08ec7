// The common flags of the command line that were set. Each is absent when
// the flag was not given and present (possibly empty) when it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "config/env.h"

namespace kpz::config {

struct Flags {
  // Flag name (with underscores) to the reference text of a common flag
  // whose value was a secret reference.
  std::map<std::string, std::string> References;
  std::optional<std::string> Protocol;
  std::optional<std::string> Method;
  std::optional<std::string> Mode;
  std::optional<std::string> Format;
  std::optional<base::Duration> Timeout;
  std::optional<std::string> ConfigFile;
  std::optional<std::string> LogLevel;
  std::optional<std::string> LogFormat;
  std::optional<std::string> TransportKind;
  std::optional<std::string> TransportHost;
  std::optional<int64_t> TargetPort;
  std::optional<int64_t> TransportPort;
  std::optional<std::string> TransportUser;
  std::optional<std::string> TransportKey;  // the key path
  std::optional<std::string> KnownHosts;
  std::optional<bool> InsecureHost;
  std::optional<bool> TransportSudo;
  std::optional<std::string> OvraneURL;
  std::optional<std::string> Username;

  // Each parameter name paired with its text flag, in the fixed order:
  // protocol, method, mode, format, log_level, log_format, username,
  // transport, target_host, transport_user, transport_key_path,
  // known_hosts, ovrane_url, config.
  std::vector<std::pair<std::string, const std::optional<std::string>*>> StringParams() const;

  // A new Env with the set flags folded in under their KPZ_ names: the
  // references, the text flags (also when empty), the ports as decimal
  // integers, the booleans as "true"/"false" and the timeout as a duration
  // text. The given map is not changed.
  Env ParameterEnv(const Env& env) const;
};

}  // namespace kpz::config
