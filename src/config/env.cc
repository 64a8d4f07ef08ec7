#include "config/env.h"

#include <unistd.h>

namespace kpz::config {

Env EnvFromOS() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace kpz::config
