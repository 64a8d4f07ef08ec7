// The process environment as a map, read once at start.
#pragma once

#include <map>
#include <string>

namespace kpz::config {

using Env = std::map<std::string, std::string>;

// Each entry split at its first "="; entries without "=" or with an empty
// name are skipped; a later entry of the same name wins.
Env EnvFromOS();

}  // namespace kpz::config
