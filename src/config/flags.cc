/*
 * Folds the command-line flags that were set into a copy of an environment map, under the names
 * that Params looks up, so a set flag replaces the variable of the same parameter.
 */
#include "config/flags.h"

#include "base/format.h"
#include "config/params.h"

namespace kpz::config {

// The pointers lead into this Flags object, so the list must not outlive it.
std::vector<std::pair<std::string, const std::optional<std::string>*>> Flags::StringParams() const {
  return {
      {"protocol", &Protocol},
      {"method", &Method},
      {"mode", &Mode},
      {"format", &Format},
      {"log_level", &LogLevel},
      {"log_format", &LogFormat},
      {"username", &Username},
      {"transport", &TransportKind},
      {"target_host", &TransportHost},
      {"transport_user", &TransportUser},
      {"transport_key_path", &TransportKey},
      {"known_hosts", &KnownHosts},
      {"ovrane_url", &OvraneURL},
      {"config", &ConfigFile},
  };
}

Env Flags::ParameterEnv(const Env& env) const {
  Env out = env;
  for (const auto& [name, ref] : References) out[EnvName(name)] = ref;
  for (const auto& [name, flag] : StringParams()) {
    // An empty flag is written too: it replaces KPZ_USERNAME=from-env with an empty text, which
    // LookupRaw then passes over.
    if (*flag) out[EnvName(name)] = **flag;
  }
  if (TargetPort) out[EnvName("target_port")] = base::Sprintf("%d", *TargetPort);
  if (TransportPort) out[EnvName("transport_port")] = base::Sprintf("%d", *TransportPort);
  if (InsecureHost) out[EnvName("insecure_ignore_host_key")] = *InsecureHost ? "true" : "false";
  if (TransportSudo) out[EnvName("transport_sudo")] = *TransportSudo ? "true" : "false";
  if (Timeout) out[EnvName("timeout")] = base::FormatDuration(*Timeout);
  return out;
}

}  // namespace kpz::config
